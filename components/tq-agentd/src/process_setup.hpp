#pragma once

// What the platform needs of the agent's process before anything else runs, and how the agent
// learns that it is asked to stop.

#include <expected>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tq_agentd::agentd::detail {

// Sets the process up as the agent needs it; called first thing in main.
void prepare_process();

// The requests to stop the agent in order: SIGINT, SIGTERM and SIGHUP on Linux; on Windows
// Ctrl+C, Ctrl+Break and the console's close, logoff and shutdown events, and the end of the
// session (WM_ENDSESSION) and WM_CLOSE at the agent's hidden window. Installed once, for the rest
// of the process.
class StopRequests {
 public:
  // The error's text names what could not be installed.
  static std::expected<StopRequests, std::string> install(const asio::any_io_executor& executor);

  StopRequests(StopRequests&&) noexcept;
  StopRequests& operator=(StopRequests&&) noexcept;
  // Says that the orderly stop is over (on Windows a console's close, logoff or shutdown event
  // and the session's end hold the process until then).
  ~StopRequests();

  // Completes at the first request to stop.
  asio::awaitable<void> wait();

  struct State;

 private:
  explicit StopRequests(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tq_agentd::agentd::detail
