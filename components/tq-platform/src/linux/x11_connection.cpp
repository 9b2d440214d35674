#include "linux/x11_connection.hpp"

#include <utility>

#include <fmt/format.h>
#include <sys/socket.h>

#include "elapsed.hpp"
#include "tq_core/log.hpp"

namespace tq_platform::x11 {
namespace {

constexpr std::string_view kTarget = "tq_platform::x11";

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
  {
    // A stopped server must not hold up the close: there is nothing left to send it anyway.
    std::lock_guard state(state_lock_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  close();
}

Display* Connection::acquire(Clock::time_point began) {
  if (display_ != nullptr) return display_;
  install_handlers_once();
  display_ = XOpenDisplay(display_name_ ? display_name_->c_str() : nullptr);
  if (display_ == nullptr) {
    mark_unreachable(began, "no X display answers");
    return nullptr;
  }
  lost_ = false;
  ++generation_;
  XSetIOErrorExitHandler(display_, handle_io_exit, this);
  {
    std::lock_guard state(state_lock_);
    fd_ = ConnectionNumber(display_);
  }
  tq_core::log::info(kTarget, "connected to the X display",
                     {{"display", std::string_view(DisplayString(display_))}});
  return display_;
}

void Connection::close() {
  if (display_ == nullptr) return;
  {
    std::lock_guard state(state_lock_);
    fd_ = -1;
  }
  XCloseDisplay(display_);
  display_ = nullptr;
  lost_ = false;
}

void Connection::mark_unreachable(Clock::time_point since, std::string_view why) {
  {
    std::lock_guard state(state_lock_);
    if (!unreachable_since_) unreachable_since_ = since;
    if (std::exchange(reported_unreachable_, true)) return;
  }
  const char* name = XDisplayName(display_name_ ? display_name_->c_str() : nullptr);
  tq_core::log::warn(kTarget, why, {{"display", std::string_view(name != nullptr ? name : "")}});
}

void Connection::mark_reachable() {
  std::lock_guard state(state_lock_);
  unreachable_since_.reset();
  reported_unreachable_ = false;
}

std::optional<tq_core::WallDuration> Connection::unreachable_for() const {
  std::lock_guard state(state_lock_);
  if (!unreachable_since_) return std::nullopt;
  return elapsed_since(*unreachable_since_);
}

void Connection::abandon(Clock::time_point since) {
  std::lock_guard state(state_lock_);
  if (!unreachable_since_) unreachable_since_ = since;
  // Whoever gave up on the call has said so in the log already.
  reported_unreachable_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tq_platform::x11
