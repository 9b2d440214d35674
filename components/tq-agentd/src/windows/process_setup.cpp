#include "process_setup.hpp"

#include <atomic>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "tq_core/async/cancellation.hpp"

namespace tq_agentd::agentd::detail {

void prepare_process() {
  // The agent is a windowless program and has no console of its own. Started from one, it joins
  // it: an interrupt typed there stops it in order, and a failed start is reported there when
  // no standard error stream was handed over.
  const HANDLE given = GetStdHandle(STD_ERROR_HANDLE);
  const bool has_stderr = given != nullptr && given != INVALID_HANDLE_VALUE;
  if (AttachConsole(ATTACH_PARENT_PROCESS) && !has_stderr) {
    FILE* reopened = std::freopen("CONOUT$", "w", stderr);
    (void)reopened;
  }
  // A report ends with a line feed alone, as on every platform, not the C runtime's CR LF.
  _setmode(_fileno(stderr), _O_BINARY);
}

// The system calls the handler on a thread of its own, at any time, and may still be inside it
// when the agent ends: the state it reaches lives as long as the process.
struct StopRequests::State {
  tq_core::async::CancellationToken requested;
  HANDLE stopped = nullptr;  // set once the orderly stop is over
};

namespace {

std::atomic<StopRequests::State*> g_state{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  StopRequests::State* state = g_state.load();
  if (state == nullptr) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      state->requested.cancel();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as the handler returns (or when its own time is
      // up): hold it until what was stored is flushed.
      state->requested.cancel();
      WaitForSingleObject(state->stopped, INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::expected<StopRequests, std::string> StopRequests::install(const asio::any_io_executor&) {
  static State* const state = [] {
    const HANDLE stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return stopped == nullptr ? nullptr : new State{{}, stopped};
  }();
  if (state == nullptr)
    return std::unexpected("could not create the stop event (os error " +
                           std::to_string(GetLastError()) + ")");
  g_state.store(state);
  if (!SetConsoleCtrlHandler(on_console_event, TRUE))
    return std::unexpected("could not install the console control handler (os error " +
                           std::to_string(GetLastError()) + ")");
  return StopRequests(std::make_unique<State>(*state));
}

StopRequests::StopRequests(std::unique_ptr<State> state) : state_(std::move(state)) {}
StopRequests::StopRequests(StopRequests&&) noexcept = default;
StopRequests& StopRequests::operator=(StopRequests&&) noexcept = default;
StopRequests::~StopRequests() {
  if (state_) SetEvent(state_->stopped);
}

asio::awaitable<void> StopRequests::wait() {
  co_await state_->requested.cancelled();
}

}  // namespace tq_agentd::agentd::detail
