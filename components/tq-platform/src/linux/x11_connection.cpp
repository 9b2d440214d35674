#include "linux/x11_connection.hpp"

#include <fmt/format.h>

namespace tq_platform::x11 {
namespace {

thread_local ErrorTrap* current_trap = nullptr;

int ignore_io_error(Display*) {
  return 0;
}

void install_handlers_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(handle_error);
    // Since libX11 1.7 the I/O error handler may return; the per-connection exit handler below
    // then decides what happens, and ours only marks the connection as lost.
    XSetIOErrorHandler(ignore_io_error);
  });
}

}  // namespace

int handle_error(Display* display, XErrorEvent* event) {
  for (ErrorTrap* trap = current_trap; trap != nullptr; trap = trap->previous_) {
    if (trap->display_ == display) {
      if (trap->error_code_ == 0) trap->error_code_ = event->error_code;
      break;
    }
  }
  return 0;
}

void handle_io_exit(Display*, void* user_data) {
  static_cast<Connection*>(user_data)->lost_ = true;
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), previous_(current_trap) {
  current_trap = this;
}

ErrorTrap::~ErrorTrap() {
  current_trap = previous_;
}

bool ErrorTrap::sync_failed() {
  XSync(display_, False);
  return failed();
}

std::string ErrorTrap::error_text() const {
  char buffer[128] = {};
  XGetErrorText(display_, error_code_, buffer, sizeof buffer);
  return fmt::format("X error {} ({})", error_code_, buffer);
}

Connection::Connection(std::optional<std::string> display_name)
    : display_name_(std::move(display_name)) {}

Connection::~Connection() {
  std::lock_guard guard(lock_);
  close();
}

Display* Connection::acquire() {
  if (display_ != nullptr) return display_;
  install_handlers_once();
  display_ = XOpenDisplay(display_name_ ? display_name_->c_str() : nullptr);
  if (display_ != nullptr) {
    lost_ = false;
    XSetIOErrorExitHandler(display_, handle_io_exit, this);
  }
  return display_;
}

void Connection::close() {
  if (display_ != nullptr) XCloseDisplay(display_);
  display_ = nullptr;
  lost_ = false;
}

}  // namespace tq_platform::x11
