#include "process_setup.hpp"

#include <atomic>
#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "tq_core/async/cancellation.hpp"
#include "tq_core/io_error.hpp"
#include "tq_core/log.hpp"
#include "tq_ipc/named_pipe.hpp"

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

// The system calls the handlers on threads of their own, at any time, and may still be inside
// one when the agent ends: the state they reach lives as long as the process.
struct StopRequests::State {
  tq_core::async::CancellationToken requested;
  HANDLE stopped = nullptr;  // set once the orderly stop is over
};

namespace {

std::atomic<StopRequests::State*> g_state{nullptr};

// The system ends the process as soon as the handler or the message returns (or when its own
// time is up): the calling thread is held until what was stored is flushed.
void stop_and_wait(StopRequests::State& state) {
  state.requested.cancel();
  WaitForSingleObject(state.stopped, INFINITE);
}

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
      stop_and_wait(*state);
      return TRUE;
    default:
      return FALSE;
  }
}

// A program that loads user32 gets no console event at logoff or shutdown, and one started from
// the Run key has no console at all: the session's end reaches it as messages to its top-level
// windows. The desktop's restart asks for the same stop with WM_CLOSE before it forces an end.
LRESULT CALLBACK on_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  StopRequests::State* state = g_state.load();
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != FALSE && state != nullptr) stop_and_wait(*state);
      return 0;
    case WM_CLOSE:
      if (state != nullptr) state->requested.cancel();
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

struct WindowStart {
  HANDLE ready = nullptr;
  bool created = false;
  DWORD error = ERROR_SUCCESS;
};

// The window's own thread: its messages are answered even while every other thread is busy with
// the stop, and an end-of-session message may hold it until the stop is over.
DWORD WINAPI run_window(void* parameter) {
  auto* start = static_cast<WindowStart*>(parameter);
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = on_window_message;
  window_class.hInstance = instance;
  window_class.lpszClassName = tq_ipc::named_pipe::AGENT_WINDOW_CLASS;
  HWND window = nullptr;
  // Top-level and never shown: a message-only window receives no session broadcasts.
  if (RegisterClassExW(&window_class) != 0)
    window = CreateWindowExW(0, tq_ipc::named_pipe::AGENT_WINDOW_CLASS, L"tolvenar-agentd",
                             WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  start->created = window != nullptr;
  start->error = GetLastError();
  SetEvent(start->ready);  // `start` belongs to the installer again from here on
  if (window == nullptr) return 0;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}

// The window serves the session's end and the desktop's restart, beyond what the agent needs to
// run (Wine without a display has no windows): without it the agent runs on, and says so.
void open_window() {
  WindowStart start{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = nullptr;
  if (start.ready != nullptr) thread = CreateThread(nullptr, 0, run_window, &start, 0, nullptr);
  if (thread != nullptr) {
    WaitForSingleObject(start.ready, INFINITE);
    CloseHandle(thread);  // it runs to the end of the process
  } else {
    start.error = GetLastError();
  }
  if (start.ready != nullptr) CloseHandle(start.ready);
  if (start.created) return;
  const std::error_code code(static_cast<int>(start.error), std::system_category());
  tq_core::log::warn("tq_agentd::composition",
                     "could not create the agent's window; the end of the session will not stop "
                     "it in order",
                     {{"error", tq_core::system_error_text(code)}});
}

std::expected<StopRequests::State*, std::string> install_once() {
  const HANDLE stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopped == nullptr)
    return std::unexpected("could not create the stop event (os error " +
                           std::to_string(GetLastError()) + ")");
  auto* state = new StopRequests::State{{}, stopped};
  g_state.store(state);
  if (!SetConsoleCtrlHandler(on_console_event, TRUE))
    return std::unexpected("could not install the console control handler (os error " +
                           std::to_string(GetLastError()) + ")");
  open_window();
  return state;
}

}  // namespace

std::expected<StopRequests, std::string> StopRequests::install(const asio::any_io_executor&) {
  static const std::expected<State*, std::string> installed = install_once();
  if (!installed) return std::unexpected(installed.error());
  return StopRequests(std::make_unique<State>(**installed));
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
