#pragma once

// The program's entry and exit: the runtime, the start-up, the run, and the report of a start
// that failed.

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tq_core/time.hpp"

namespace tq_core::async {
class Runtime;
}

namespace tq_agentd::agentd {

inline constexpr std::string_view kStartFailurePrefix = "tolvenar-agentd failed to start: ";
inline constexpr std::string_view kRunFailurePrefix = "tolvenar-agentd exited with an error: ";
inline constexpr std::string_view kStartupFailureLog = "startup-failure.log";

// The program: builds the runtime, runs agent_main on it and returns the process's exit code.
int main();

// 0 after an orderly stop; 1 when start-up failed or the signal listener could not be installed
// (reported through report_startup_failure).
asio::awaitable<int> agent_main(tq_core::async::Runtime& runtime);

// The line appended to startup-failure.log: "[<UTC time, +00:00 form>] <message>\n".
std::string startup_failure_line(tq_core::Timestamp at, std::string_view message);

// Writes the message to standard error and appends its line to startup-failure.log in the log
// folder (made when missing). Best effort and blocking: every failure on the way is swallowed.
void report_startup_failure(std::string_view message);

}  // namespace tq_agentd::agentd
