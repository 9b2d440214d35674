#pragma once

// Keeps the background agent available to the shell: at start it makes sure an agent answers,
// starting the program beside the desktop's own executable when none does, and on request it
// stops the agent that serves the socket and starts a fresh one. The agent is judged only by its
// answer to Ping.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ipc_client/ipc_client.hpp"
#include "tq_core/async/mutex.hpp"
#include "tq_ipc/endpoint.hpp"

namespace tolvenar_desktop::agent_launcher {

// The agent's file name in the desktop executable's folder ("tolvenar-agentd.exe" on Windows).
inline constexpr std::string_view AGENT_EXE_NAME = TQ_AGENT_EXE_NAME;

inline constexpr std::chrono::milliseconds kWaitDeadline{5'000};
inline constexpr std::chrono::milliseconds kProbePause{150};
inline constexpr std::chrono::milliseconds kPauseAfterStop{300};
// A probe is one Ping: an agent that accepts and never answers costs it this much, not the wait.
inline constexpr ipc_client::Limits kProbeLimits{std::chrono::milliseconds{2'000},
                                                 std::chrono::milliseconds{3'000}};

class AgentLauncher {
 public:
  // `blocking`: where the stop and its waits run (a blocking pool). `agent_program`: the agent's
  // executable; by default AGENT_EXE_NAME beside this program's own executable.
  explicit AgentLauncher(asio::any_io_executor blocking,
                         std::optional<std::filesystem::path> agent_program = std::nullopt);

  // The agent's executable, or the launch error's text ("desktop executable has no parent
  // directory", or the system's error for this program's path).
  std::expected<std::filesystem::path, std::string> agent_program() const;

  // Starts the agent detached. Success means only that it was started. It forks and waits for
  // the start: call it where waiting holds up nothing else (launch() does).
  std::expected<void, std::string> spawn_agent() const;
  // spawn_agent on the blocking pool.
  asio::awaitable<std::expected<void, std::string>> launch() const;
  // Whether a Ping (through ipc_client::request, with its retry) is answered with Pong.
  asio::awaitable<bool> agent_is_reachable() const;
  // Probes, pausing kProbePause after each miss, until one succeeds or kWaitDeadline has passed
  // since the start; a probe under way is never cut short.
  asio::awaitable<void> wait_until_ready() const;
  // Probe; when nothing answers, launch and wait. Writes "could not launch the Tolvenar agent
  // automatically: <error>" to standard error when the launch fails. Never fails.
  asio::awaitable<void> ensure_running() const;
  // Stops the agent that serves the endpoint (see platform::stop_endpoint_server): asked to stop
  // in order, and ended by force only once the agent's own bound on its orderly stop
  // (tq_ipc::AGENT_STOP_BOUND) has passed, so that a restart never cuts a stop short that keeps
  // its promise.
  asio::awaitable<std::expected<void, std::string>> kill_agent() const;
  // Stop, pause, launch, wait, probe once more. One restart at a time: a second waits for the
  // first to finish.
  asio::awaitable<std::expected<void, std::string>> restart();

 private:
  asio::any_io_executor blocking_;
  std::optional<std::filesystem::path> agent_program_;
  tq_core::async::AsyncMutex restarting_;
};

}  // namespace tolvenar_desktop::agent_launcher
