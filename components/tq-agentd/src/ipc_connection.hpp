#pragma once

// What serving one connection takes, whatever the endpoint's stream: the pace a client is held
// to, the request loop, and the strands connections run on.

#include <chrono>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tq_agentd/ipc_server.hpp"
#include "tq_ipc/codec.hpp"

namespace tq_agentd::ipc_server::detail {

using Clock = std::chrono::steady_clock;

inline constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

inline std::string version_mismatch(std::uint16_t client) {
  return fmt::format("protocol version mismatch: client speaks v{}, daemon speaks v{}", client,
                     tq_ipc::PROTOCOL_VERSION);
}

// Holds a client to the pace of ConnectionLimits while its frames move, and cancels the socket's
// operations once the client falls behind. Lives on the connection's strand, beside the socket.
//
// The codec reports every step; the watch sleeps until the deadline it last saw and, woken,
// looks again, so a deadline that moves later costs nothing. Only one that moves sooner than
// the watch's wake-up (a stall deadline after an idle one) wakes it early.
template <typename Stream>
class PaceKeeper final : public tq_ipc::codec::Progress {
 public:
  PaceKeeper(Stream& socket, const ConnectionLimits& limits)
      : socket_(socket),
        limits_(limits),
        timer_(socket.get_executor()),
        deadline_(Clock::now() + limits.idle) {}

  void frame_awaited() override { move_deadline(limits_.idle); }
  void bytes_moved() override { move_deadline(limits_.stalled); }
  // While the agent works on a request the client owes nothing.
  void pause() { paused_ = true; }

  // Ends when the client has fallen behind (its pending read or write then ends as aborted), or
  // when it is cancelled.
  asio::awaitable<void> watch() {
    for (;;) {
      timer_.expires_at(paused_ ? Clock::time_point::max() : deadline_);
      auto [ec] = co_await timer_.async_wait(kAwait);
      (void)ec;
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      if (!paused_ && Clock::now() >= deadline_) {
        std::error_code ignored;
        socket_.cancel(ignored);
        co_return;
      }
    }
  }

 private:
  void move_deadline(Clock::duration allowed) {
    paused_ = false;
    deadline_ = Clock::now() + allowed;
    if (deadline_ < timer_.expiry()) timer_.cancel();
  }

  Stream& socket_;
  const ConnectionLimits limits_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  bool paused_ = false;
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
