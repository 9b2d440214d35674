// The accept loop and the connections on the named pipe.

#include "tq_agentd/ipc_server.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <windows.h>

#include "ipc_connection.hpp"
#include "tq_core/io_error.hpp"
#include "tq_core/log.hpp"

namespace tq_agentd::ipc_server {
namespace {

using asio::experimental::awaitable_operators::operator||;
using detail::ConnectionGate;
using detail::kAwait;
using detail::strand_beside;
using tq_ipc::named_pipe::Stream;

struct AcceptLoop {
  std::wstring path;
  std::shared_ptr<RequestHandler> handler;
  tq_core::async::CancellationToken shutdown;
  asio::any_io_executor connections;
  ConnectionLimits limits;
  AcceptBackoff backoff;

  void accept_failed(const std::error_code& ec) {
    tq_core::log::warn(kLogTarget, "IPC accept failed",
                       {{"error", tq_core::system_error_text(ec)}});
  }

  asio::awaitable<void> pause() {
    asio::steady_timer timer(co_await asio::this_coro::executor, backoff.next());
    auto paused = timer.async_wait(kAwait);
    auto stopped = shutdown.cancelled();
    co_await (std::move(paused) || std::move(stopped));
  }

  // Runs on a strand of its own, which the `||` waits need: a cancellation is then never emitted
  // while the loop runs on another thread. Each instance is made on the strand its connection
  // will run on.
  asio::awaitable<void> run(Stream first) {
    std::optional<Stream> waiting(std::move(first));
    ConnectionGate gate(limits.max_connections);
    while (!shutdown.is_cancelled()) {
      if (!waiting) {
        auto made = tq_ipc::named_pipe::create_instance(strand_beside(connections), path, false);
        if (!made) {
          accept_failed(made.error());
          co_await pause();
          continue;
        }
        waiting.emplace(std::move(*made));
      }
      auto connected = tq_ipc::named_pipe::wait_for_client(*waiting);
      auto stop = shutdown.cancelled();
      auto first_done = co_await (std::move(connected) || std::move(stop));
      if (first_done.index() == 1) break;
      // A client that came and went before the wait is served as any other: its first read ends
      // the connection.
      if (const auto ec = std::get<0>(first_done); ec && ec.value() != ERROR_NO_DATA) {
        if (shutdown.is_cancelled()) break;
        accept_failed(ec);
        waiting.reset();
        co_await pause();
        continue;
      }
      Stream client = std::move(*waiting);
      waiting.reset();
      // The next client finds an instance while this one is served.
      if (auto next = tq_ipc::named_pipe::create_instance(strand_beside(connections), path, false))
        waiting.emplace(std::move(*next));
      else
        accept_failed(next.error());
      backoff.reset();
      gate.admit(std::move(client), [&](Stream accepted) {
        return handle_connection(std::move(accepted), handler, limits);
      });
    }
  }
};

}  // namespace

asio::awaitable<void> serve(Listener listener, std::shared_ptr<RequestHandler> handler,
                            tq_core::async::CancellationToken shutdown, ConnectionLimits limits) {
  auto connections = co_await asio::this_coro::executor;
  auto strand = strand_beside(connections);
  auto first = tq_ipc::named_pipe::adopt(strand_beside(connections), listener.release_pipe());
  if (!first) {
    // Nothing can be accepted; the agent still runs until it is told to stop.
    tq_core::log::warn(kLogTarget, "IPC accept failed",
                       {{"error", tq_core::system_error_text(first.error())}});
    co_await shutdown.cancelled();
  } else {
    AcceptLoop loop{listener.path(), std::move(handler), shutdown, connections, limits, {}};
    co_await asio::co_spawn(strand, loop.run(std::move(*first)), asio::use_awaitable);
  }
  tq_core::log::info(kLogTarget, "IPC server shutting down");
}

asio::awaitable<void> handle_connection(Stream pipe, std::shared_ptr<RequestHandler> handler,
                                        ConnectionLimits limits) {
  // Only this user and the system account can open the pipe (its descriptor): no peer check.
  detail::PaceKeeper<Stream> pace(pipe, limits);
  co_await detail::serve_requests(pipe, *handler, pace);
}

}  // namespace tq_agentd::ipc_server
