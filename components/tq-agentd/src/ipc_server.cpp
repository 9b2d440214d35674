#include "tq_agentd/ipc_server.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include <asio/cancellation_state.hpp>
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
using detail::ConnectionGate;
using detail::kAwait;
using detail::PaceKeeper;
using detail::strand_beside;

// Accepts until it is cancelled, which ends the pending accept or pause. Racing each accept
// against the stop would cost every connection a waiter on the shutdown token, its cancellation
// and a thrown operation_aborted; one race for the whole loop (in `serve`) costs nothing per
// connection.
asio::awaitable<void> accept_loop(asio::local::stream_protocol::acceptor& acceptor,
                                  std::shared_ptr<RequestHandler> handler,
                                  asio::any_io_executor connections, ConnectionLimits limits) {
  AcceptBackoff backoff;
  ConnectionGate gate(limits.max_connections);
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
    gate.admit(std::move(socket), [&](Socket accepted) {
      return handle_connection(std::move(accepted), handler, limits);
    });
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
  PaceKeeper<Socket> pace(socket, limits);
  co_await detail::serve_requests(socket, *handler, pace);
}

}  // namespace tq_agentd::ipc_server
