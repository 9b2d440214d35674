#include "platform/agent_connection.hpp"

#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <windows.h>

#include "platform/windows/agent_stream.hpp"
#include "tq_core/io_error.hpp"
#include "tq_ipc/endpoint.hpp"
#include "tq_ipc/named_pipe.hpp"

namespace tolvenar_desktop::platform {

namespace {

// Where a client waits for a free instance of a busy pipe: a wait that cannot be interrupted
// never holds a thread of the caller's runtime. Every wait ends by the connect bound, so the pool
// can be joined at exit.
asio::any_io_executor busy_wait_pool() {
  static asio::thread_pool pool(2);
  return pool.get_executor();
}

}  // namespace

std::expected<std::filesystem::path, std::string> agent_endpoint() {
  auto path = tq_ipc::named_pipe::pipe_path(tq_ipc::AGENT_ENDPOINT_NAME);
  if (!path) return std::unexpected(tq_core::system_error_text(path.error()));
  return std::filesystem::path(*path);
}

asio::awaitable<std::expected<AgentConnection, AgentConnection::Failure>> AgentConnection::open(
    const std::filesystem::path& endpoint, std::chrono::milliseconds limit) {
  // Named first: g++ 12 destroys some temporaries made inside a co_await expression twice.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto executor = co_await asio::this_coro::executor;
  std::wstring path = endpoint.wstring();
  auto connecting =
      tq_ipc::named_pipe::connect(executor, busy_wait_pool(), std::move(path), deadline);
  auto pipe = co_await std::move(connecting);
  // The open checks the pipe server's user before anything is written.
  if (!pipe) {
    if (pipe.error().code.value() == ERROR_SEM_TIMEOUT)
      co_return std::unexpected(Failure{true, {}});
    co_return std::unexpected(Failure{false, std::move(pipe.error().message)});
  }
  auto stream = std::make_unique<Stream>(Stream{std::move(*pipe)});
  co_return AgentConnection(std::move(stream));
}

}  // namespace tolvenar_desktop::platform
