#include "agent_launcher/agent_launcher.hpp"

#include <cstdio>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/process.hpp"
#include "tq_core/async/as_tuple.hpp"
#include "tq_core/async/blocking.hpp"
#include "tq_ipc/endpoint.hpp"

namespace tolvenar_desktop::agent_launcher {
namespace {

using tq_core::async::kAwait;

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  auto waited = co_await timer.async_wait(kAwait);
  (void)waited;
}

}  // namespace

AgentLauncher::AgentLauncher(asio::any_io_executor blocking,
                             std::optional<std::filesystem::path> agent_program)
    : blocking_(std::move(blocking)), agent_program_(std::move(agent_program)) {}

std::expected<std::filesystem::path, std::string> AgentLauncher::agent_program() const {
  if (agent_program_) return *agent_program_;
  auto own = platform::current_executable();
  if (!own) return std::unexpected(std::move(own.error()));
  if (!own->has_parent_path() || own->parent_path() == *own)
    return std::unexpected(std::string("desktop executable has no parent directory"));
  return own->parent_path() / AGENT_EXE_NAME;
}

std::expected<void, std::string> AgentLauncher::spawn_agent() const {
  auto program = agent_program();
  if (!program) return std::unexpected(std::move(program.error()));
  return platform::spawn_detached(*program);
}

asio::awaitable<std::expected<void, std::string>> AgentLauncher::launch() const {
  auto spawn = [this] { return spawn_agent(); };
  co_return co_await tq_core::async::run_blocking(blocking_, std::move(spawn));
}

asio::awaitable<bool> AgentLauncher::agent_is_reachable() const {
  auto reply = co_await ipc_client::request(tq_ipc::IpcRequest::Ping{}, kProbeLimits);
  co_return reply && reply->get_if<tq_ipc::IpcResponse::Pong>() != nullptr;
}

asio::awaitable<void> AgentLauncher::wait_until_ready() const {
  const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    const bool reachable = co_await agent_is_reachable();
    if (reachable) co_return;
    co_await pause(kProbePause);
  }
}

asio::awaitable<void> AgentLauncher::ensure_running() const {
  const bool reachable = co_await agent_is_reachable();
  if (reachable) co_return;
  auto launched = co_await launch();
  if (!launched) {
    std::fprintf(stderr, "could not launch the Tolvenar agent automatically: %s\n",
                 launched.error().c_str());
    co_return;
  }
  co_await wait_until_ready();
}

asio::awaitable<std::expected<void, std::string>> AgentLauncher::kill_agent() const {
  auto program = agent_program();
  if (!program) co_return std::unexpected(std::move(program.error()));
  auto socket = ipc_client::agent_endpoint_name();
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto stop = [socket = std::move(*socket), program = std::move(*program)] {
    return platform::stop_endpoint_server(socket, program, tq_ipc::AGENT_STOP_BOUND);
  };
  auto stopped = co_await tq_core::async::run_blocking(blocking_, std::move(stop));
  co_return stopped;
}

asio::awaitable<std::expected<void, std::string>> AgentLauncher::restart() {
  auto guard = co_await restarting_.lock();
  auto stopped = co_await kill_agent();
  if (!stopped) co_return stopped;
  co_await pause(kPauseAfterStop);
  auto launched = co_await launch();
  if (!launched)
    co_return std::unexpected(
        fmt::format("could not relaunch the Tolvenar agent: {}", launched.error()));
  co_await wait_until_ready();
  const bool reachable = co_await agent_is_reachable();
  if (!reachable)
    co_return std::unexpected(std::string(
        "the agent restarted but is not responding yet -- it may still be starting up"));
  co_return std::expected<void, std::string>();
}

}  // namespace tolvenar_desktop::agent_launcher
