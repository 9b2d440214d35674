#include "tq_agentd/ipc_server.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ipc_connection.hpp"
#include "peer_credentials.hpp"
#include "tq_core/log.hpp"
#include "tq_ipc/codec.hpp"

namespace tq_agentd::ipc_server {
namespace {

using asio::experimental::awaitable_operators::operator||;
using Socket = asio::local::stream_protocol::socket;
using detail::kAwait;
using detail::PaceKeeper;
using detail::strand_beside;

// Runs on the acceptor's strand, which the `||` waits need: a cancellation is then never
// emitted while the loop runs on another thread.
asio::awaitable<void> accept_loop(asio::local::stream_protocol::acceptor& acceptor,
                                  std::shared_ptr<RequestHandler> handler,
                                  tq_core::async::CancellationToken shutdown,
                                  asio::any_io_executor connections, ConnectionLimits limits) {
  AcceptBackoff backoff;
  // Connections run on strands of their own; each one's end is counted from its strand.
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  bool refusing = false;
  while (!shutdown.is_cancelled()) {
    Socket socket(strand_beside(connections));
    auto accepted = acceptor.async_accept(socket, kAwait);
    auto stop = shutdown.cancelled();
    auto first = co_await (std::move(accepted) || std::move(stop));
    if (first.index() == 1) break;
    if (auto [ec] = std::get<0>(first); ec) {
      if (shutdown.is_cancelled()) break;
      tq_core::log::warn(kLogTarget, "IPC accept failed", {{"error", ec.message()}});
      asio::steady_timer pause(acceptor.get_executor(), backoff.next());
      auto paused = pause.async_wait(kAwait);
      auto stopped = shutdown.cancelled();
      co_await (std::move(paused) || std::move(stopped));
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

}  // namespace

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
    auto loop = accept_loop(acceptor, std::move(handler), shutdown, connections, limits);
    co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  }
  tq_core::log::info(kLogTarget, "IPC server shutting down");
  // The acceptor closes first; then the listener removes the socket file and gives up the lock.
  acceptor.close(adopted);
}

asio::awaitable<void> handle_connection(Socket socket, std::shared_ptr<RequestHandler> handler,
                                        ConnectionLimits limits) {
  if (!detail::peer_is_current_user(socket.native_handle())) co_return;
  PaceKeeper<Socket> pace(socket, limits);
  auto requests = detail::serve_requests(socket, *handler, pace);
  auto watch = pace.watch();
  const auto ended = co_await (std::move(requests) || std::move(watch));
  (void)ended;
}

}  // namespace tq_agentd::ipc_server
