#pragma once

// What serving one connection takes, whatever the endpoint's stream: the pace a client is held
// to, the request loop, and the strands connections run on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tq_agentd/ipc_server.hpp"
#include "tq_core/async/as_tuple.hpp"
#include "tq_core/log.hpp"
#include "tq_ipc/codec.hpp"

namespace tq_agentd::ipc_server::detail {

using Clock = std::chrono::steady_clock;

using tq_core::async::kAwait;

inline std::string version_mismatch(std::uint16_t client) {
  return fmt::format("protocol version mismatch: client speaks v{}, daemon speaks v{}", client,
                     tq_ipc::PROTOCOL_VERSION);
}

// Holds a client to ConnectionLimits while its frames move, and cancels the stream's operations
// once the client falls behind: it idles too long between requests, or a frame it sends (or the
// reply it should read) has not moved whole within the frame time of its first byte, however
// steadily its bytes trickle. Also takes what a request body needs beyond its first step from
// the server's budget, and gives it back when the next frame is awaited or the connection ends.
// Lives on the connection's strand, beside the stream.
//
// The codec reports every step; the timer sleeps until the deadline it last saw and, woken,
// looks again, so a deadline that moves later costs nothing. Only one that moves sooner than
// the timer's wake-up (a frame's deadline after an idle one) wakes it early. The timer starts
// when the connection first has to wait for its client: a client that sent its request and
// takes its reply at once is never waited for. Its handler shares the watch's state rather
// than the keeper, so a wake-up already queued when the connection ends does nothing.
template <typename Stream>
class PaceKeeper final : public tq_ipc::codec::Progress {
 public:
  PaceKeeper(Stream& stream, const ConnectionLimits& limits)
      : limits_(limits), watch_(std::make_shared<Watch>(stream, Clock::now() + limits.idle)) {}
  ~PaceKeeper() {
    give_back();
    watch_->stream = nullptr;
    if (armed_) watch_->timer.cancel();
  }
  PaceKeeper(const PaceKeeper&) = delete;
  PaceKeeper& operator=(const PaceKeeper&) = delete;

  void frame_awaited() override {
    // The request before has been answered: its body and what it decoded into are gone.
    give_back();
    in_frame_ = false;
    move_deadline(Clock::now() + limits_.idle);
  }
  void bytes_moved() override {
    if (!in_frame_) {
      in_frame_ = true;
      frame_ends_ = Clock::now() + limits_.frame;
    }
    move_deadline(frame_ends_);
  }
  void waiting() override {
    if (armed_) return;
    armed_ = true;
    arm(watch_);
  }
  bool body_grows(std::size_t bytes) override {
    if (!limits_.request_memory) return true;  // limits without a budget
    if (!limits_.request_memory->take(bytes)) return false;
    held_ += bytes;
    return true;
  }
  // While the agent works on a request the client owes nothing; its reply is a frame of its own.
  void pause() {
    watch_->paused = true;
    in_frame_ = false;
  }

 private:
  struct Watch {
    Watch(Stream& s, Clock::time_point d) : stream(&s), timer(s.get_executor()), deadline(d) {}
    Stream* stream;
    asio::steady_timer timer;
    Clock::time_point deadline;
    bool paused = false;
  };

  static void arm(const std::shared_ptr<Watch>& watch) {
    watch->timer.expires_at(watch->paused ? Clock::time_point::max() : watch->deadline);
    watch->timer.async_wait([watch](std::error_code) {
      if (watch->stream == nullptr) return;
      if (!watch->paused && Clock::now() >= watch->deadline) {
        std::error_code ignored;
        watch->stream->cancel(ignored);
        return;
      }
      arm(watch);
    });
  }

  void move_deadline(Clock::time_point deadline) {
    watch_->paused = false;
    watch_->deadline = deadline;
    if (armed_ && watch_->deadline < watch_->timer.expiry()) watch_->timer.cancel();
  }

  void give_back() {
    if (held_ == 0) return;
    limits_.request_memory->give_back(held_);
    held_ = 0;
  }

  const ConnectionLimits limits_;
  std::shared_ptr<Watch> watch_;
  bool armed_ = false;
  bool in_frame_ = false;
  Clock::time_point frame_ends_;
  std::size_t held_ = 0;  // taken from the budget for the current request
};

template <typename Stream>
asio::awaitable<void> serve_requests(Stream& socket, RequestHandler& handler,
                                     PaceKeeper<Stream>& pace) {
  for (;;) {
    auto envelope = co_await tq_ipc::codec::read_frame<tq_ipc::RequestEnvelope>(socket, &pace);
    if (!envelope) co_return;
    pace.pause();
    tq_ipc::ResponseEnvelope reply{envelope->id, tq_ipc::PROTOCOL_VERSION, {}};
    if (envelope->version != tq_ipc::PROTOCOL_VERSION) {
      reply.response = tq_ipc::IpcResponse::Error{version_mismatch(envelope->version)};
    } else {
      tq_ipc::IpcRequest request = std::move(envelope->request);
      reply.response = co_await handler.handle(std::move(request));
    }
    auto written = co_await tq_ipc::codec::write_frame(socket, reply, &pace);
    if (!written) co_return;
  }
}

// Hands each accepted connection to a task of its own on the connection's strand while fewer than
// `max_connections` are open, and closes it at once beyond that: a client that finds the agent
// full learns it now, not after a time-out. Lives in the accept loop; each connection's end is
// counted from its own strand.
class ConnectionGate {
 public:
  explicit ConnectionGate(std::size_t max_connections) : max_(max_connections) {}

  // `serve` makes the connection's task from the stream.
  template <typename Stream, typename Serve>
  void admit(Stream stream, Serve&& serve) {
    if (open_->load(std::memory_order_relaxed) >= max_) {
      if (!refusing_)
        tq_core::log::warn(kLogTarget, "IPC connection limit reached; refusing connections",
                           {{"limit", static_cast<std::uint64_t>(max_)}});
      refusing_ = true;
      std::error_code ignored;
      stream.close(ignored);
      return;
    }
    refusing_ = false;
    open_->fetch_add(1, std::memory_order_relaxed);
    auto executor = stream.get_executor();
    asio::co_spawn(executor, serve(std::move(stream)), [open = open_](std::exception_ptr) {
      open->fetch_sub(1, std::memory_order_relaxed);
    });
  }

 private:
  std::size_t max_;
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
  bool refusing_ = false;
};

// A new strand on the pool behind `ex`. A strand handed in is looked through, so that tasks made
// from a strand-bound coroutine do not all queue behind that one strand.
inline asio::any_io_executor strand_beside(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::thread_pool::executor_type>>())
    return asio::make_strand(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return asio::make_strand(s->get_inner_executor());
  return asio::make_strand(ex);
}

}  // namespace tq_agentd::ipc_server::detail
