#include "platform/stop_requests.hpp"

#include <windows.h>

namespace tolvenar_desktop::platform {
namespace {

// Manual reset: once asked, asked for good.
HANDLE stop_event() {
  static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI on_console_event(DWORD kind) {
  switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      SetEvent(stop_event());
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void install_stop_requests() {
  stop_event();
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_stop() {
  WaitForSingleObject(stop_event(), INFINITE);
}

void request_stop() {
  SetEvent(stop_event());
}

}  // namespace tolvenar_desktop::platform
