#include "tq_agentd/ipc_server.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "peer_credentials.hpp"
#include "tq_core/io_error.hpp"
#include "tq_core/log.hpp"
#include "tq_ipc/codec.hpp"

namespace tq_agentd::ipc_server {
namespace {

using asio::experimental::awaitable_operators::operator||;
using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

std::string version_mismatch(std::uint16_t client) {
  return fmt::format("protocol version mismatch: client speaks v{}, daemon speaks v{}", client,
                     tq_ipc::PROTOCOL_VERSION);
}

// Holds a client to the pace of ConnectionLimits while its frames move, and cancels the socket's
// operations once the client falls behind. Lives on the connection's strand, beside the socket.
//
// The codec reports every step; the timer sleeps until the deadline it last saw and, woken,
// looks again, so a deadline that moves later costs nothing. Only one that moves sooner than
// the timer's wake-up (a stall deadline after an idle one) wakes it early. The timer starts
// when the connection first has to wait for its client: a client that sent its request and
// takes its reply at once is never waited for. Its handler shares the watch's state rather
// than the keeper, so a wake-up already queued when the connection ends does nothing.
class PaceKeeper final : public tq_ipc::codec::Progress {
 public:
  PaceKeeper(Socket& socket, const ConnectionLimits& limits)
      : limits_(limits), watch_(std::make_shared<Watch>(socket, Clock::now() + limits.idle)) {}
  ~PaceKeeper() {
    watch_->socket = nullptr;
    if (armed_) watch_->timer.cancel();
  }
  PaceKeeper(const PaceKeeper&) = delete;
  PaceKeeper& operator=(const PaceKeeper&) = delete;

  void frame_awaited() override { move_deadline(limits_.idle); }
  void bytes_moved() override { move_deadline(limits_.stalled); }
  // While the agent works on a request the client owes nothing.
  void pause() { watch_->paused = true; }
  void waiting() override {
    if (armed_) return;
    armed_ = true;
    arm(watch_);
  }

 private:
  struct Watch {
    Watch(Socket& s, Clock::time_point d) : socket(&s), timer(s.get_executor()), deadline(d) {}
    Socket* socket;
    asio::steady_timer timer;
    Clock::time_point deadline;
    bool paused = false;
  };

  static void arm(const std::shared_ptr<Watch>& watch) {
    watch->timer.expires_at(watch->paused ? Clock::time_point::max() : watch->deadline);
    watch->timer.async_wait([watch](std::error_code) {
      if (watch->socket == nullptr) return;
      if (!watch->paused && Clock::now() >= watch->deadline) {
        std::error_code ignored;
        watch->socket->cancel(ignored);
        return;
      }
      arm(watch);
    });
  }

  void move_deadline(Clock::duration allowed) {
    watch_->paused = false;
    watch_->deadline = Clock::now() + allowed;
    if (armed_ && watch_->deadline < watch_->timer.expiry()) watch_->timer.cancel();
  }

  const ConnectionLimits limits_;
  std::shared_ptr<Watch> watch_;
  bool armed_ = false;
};

asio::awaitable<void> serve_requests(Socket& socket, RequestHandler& handler, PaceKeeper& pace) {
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
asio::any_io_executor strand_beside(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::thread_pool::executor_type>>())
    return asio::make_strand(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return asio::make_strand(s->get_inner_executor());
  return asio::make_strand(ex);
}

// Accepts until it is cancelled, which ends the pending accept or pause. Racing each accept
// against the stop would cost every connection a waiter on the shutdown token, its cancellation
// and a thrown operation_aborted; one race for the whole loop (in `serve`) costs nothing per
// connection.
asio::awaitable<void> accept_loop(asio::local::stream_protocol::acceptor& acceptor,
                                  std::shared_ptr<RequestHandler> handler,
                                  asio::any_io_executor connections, ConnectionLimits limits) {
  AcceptBackoff backoff;
  // Connections run on strands of their own; each one's end is counted from its strand.
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  bool refusing = false;
  for (;;) {
    Socket socket(strand_beside(connections));
    auto [ec] = co_await acceptor.async_accept(socket, kAwait);
    if (ec) {
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      tq_core::log::warn(kLogTarget, "IPC accept failed", {{"error", ec.message()}});
      asio::steady_timer pause(acceptor.get_executor(), backoff.next());
      co_await pause.async_wait(kAwait);
      continue;
    }
    backoff.reset();
    if (open->load(std::memory_order_relaxed) >= limits.max_connections) {
      // Closed at once: a client that finds the agent full learns it now, not after a time-out.
      if (!refusing)
        tq_core::log::warn(kLogTarget, "IPC connection limit reached; refusing connections",
                           {{"limit", static_cast<std::uint64_t>(limits.max_connections)}});
      refusing = true;
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    refusing = false;
    open->fetch_add(1, std::memory_order_relaxed);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, handle_connection(std::move(socket), handler, limits),
                   [open](std::exception_ptr) { open->fetch_sub(1, std::memory_order_relaxed); });
  }
}

// Runs on the acceptor's strand, which the `||` needs: the cancellation is then never emitted
// while the loop runs on another thread.
asio::awaitable<void> accept_until(asio::local::stream_protocol::acceptor& acceptor,
                                   std::shared_ptr<RequestHandler> handler,
                                   tq_core::async::CancellationToken shutdown,
                                   asio::any_io_executor connections, ConnectionLimits limits) {
  auto loop = accept_loop(acceptor, std::move(handler), std::move(connections), limits);
  co_await (std::move(loop) || shutdown.cancelled());
}

}  // namespace

std::string IpcServerError::to_string() const {
  if (kind_ == Kind::AlreadyRunning) return "another tolvenar-agentd instance is already running";
  return fmt::format("failed to start the IPC server: {}", message_);
}

void IpcServerError::debug(tq_core::diag::Formatter& f) const {
  if (kind_ == Kind::AlreadyRunning) {
    f.raw("AlreadyRunning");
    return;
  }
  tq_core::diag::Tuple(f, "Io").field(tq_core::IoError{code_, message_}).finish();
}

std::chrono::milliseconds AcceptBackoff::next() {
  const auto pause = next_;
  next_ = std::min(next_ * 2, kLongest);
  return pause;
}

asio::awaitable<void> serve(Listener listener, std::shared_ptr<RequestHandler> handler,
                            tq_core::async::CancellationToken shutdown, ConnectionLimits limits) {
  auto connections = co_await asio::this_coro::executor;
  auto strand = strand_beside(connections);
  asio::local::stream_protocol::acceptor acceptor(strand);
  std::error_code adopted;
  acceptor.assign(asio::local::stream_protocol(), listener.socket_fd_, adopted);
  if (adopted) {
    // Nothing can be accepted; the agent still runs until it is told to stop.
    tq_core::log::warn(kLogTarget, "IPC accept failed", {{"error", adopted.message()}});
    co_await shutdown.cancelled();
  } else {
    listener.release_socket();
    auto loop = accept_until(acceptor, std::move(handler), shutdown, connections, limits);
    co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  }
  tq_core::log::info(kLogTarget, "IPC server shutting down");
  // The acceptor closes first; then the listener removes the socket file and gives up the lock.
  acceptor.close(adopted);
}

asio::awaitable<void> handle_connection(Socket socket, std::shared_ptr<RequestHandler> handler,
                                        ConnectionLimits limits) {
  if (!detail::peer_is_current_user(socket.native_handle())) co_return;
  // Bytes already there are read at once, and a reply that fits is written at once (the codec
  // asks a non-blocking socket first); the asynchronous operations are unaffected by the mode.
  std::error_code mode;
  socket.non_blocking(true, mode);
  PaceKeeper pace(socket, limits);
  co_await serve_requests(socket, *handler, pace);
}

}  // namespace tq_agentd::ipc_server
