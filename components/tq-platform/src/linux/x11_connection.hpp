#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <X11/Xlib.h>

#include "tq_core/time.hpp"

namespace tq_platform::x11 {

int handle_error(Display* display, XErrorEvent* event);
void handle_io_exit(Display* display, void* user_data);

// Collects the protocol error of the requests made while it is alive on this thread, in place of
// Xlib's default handler, which would end the process. Requests that have no reply only report
// their error after an XSync.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // The first error code seen for this display (0 when none).
  int error_code() const { return error_code_; }
  bool failed() const { return error_code_ != 0; }
  // Waits for the server to handle every request sent so far, then reports like failed().
  bool sync_failed();
  std::string error_text() const;

 private:
  friend int handle_error(Display*, XErrorEvent*);
  Display* display_;
  int error_code_ = 0;
  ErrorTrap* previous_;
};

// One connection to an X display, opened on first use, closed when it breaks and opened again on
// the next call. Xlib is made thread-aware before the first connection and its process-ending
// error handlers are replaced, so a broken or vanished display makes a call fail, never the
// process end. Calls are serialised: Xlib state is never touched by two threads at once.
//
// It also knows since when no display has answered: from the start of the call that found the
// display gone (or could not open one) until a call succeeds again. The loss and the return are
// logged once each.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Connection(std::optional<std::string> display_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs fn(Display*) with a live connection; none when no display could be reached.
  template <typename F>
  auto with_display(F&& fn) -> std::optional<std::invoke_result_t<F&, Display*>> {
    std::lock_guard guard(lock_);
    const Clock::time_point began = Clock::now();
    Display* display = acquire(began);
    if (display == nullptr) return std::nullopt;
    std::optional<std::invoke_result_t<F&, Display*>> result(fn(display));
    if (lost_.load()) {
      // The result was made from a failing connection; it may be partial, so drop it.
      mark_unreachable(began, "lost the connection to the X display");
      close();
      return std::nullopt;
    }
    mark_reachable();
    return result;
  }

  // How long no display has answered; none while one does.
  std::optional<tq_core::WallDuration> unreachable_for() const;

  // From another thread, while a call is stuck inside Xlib: shuts the connection's socket down so
  // that the call returns with a lost connection, and counts the display as unreachable since
  // `since`. Never blocks; a call stuck while opening a connection cannot be reached this way and
  // returns when the server answers or goes.
  void abandon(Clock::time_point since);

  // Counts the connections opened so far, so that callers can tell a new one from the old (only
  // meaningful inside with_display).
  std::uint64_t generation() const { return generation_; }

 private:
  friend void handle_io_exit(Display*, void*);
  Display* acquire(Clock::time_point began);
  void close();
  void mark_unreachable(Clock::time_point since, std::string_view why);
  void mark_reachable();

  std::optional<std::string> display_name_;
  std::mutex lock_;  // held for each call; guards display_ and generation_
  Display* display_ = nullptr;
  std::uint64_t generation_ = 0;
  std::atomic<bool> lost_{false};

  // Never held during an Xlib call, so abandon() cannot wait for a stuck one.
  mutable std::mutex state_lock_;
  int fd_ = -1;  // the open connection's socket; -1 once it is being closed
  std::optional<Clock::time_point> unreachable_since_;
  bool reported_unreachable_ = false;
};

// A deleter for memory that Xlib hands out.
struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};

}  // namespace tq_platform::x11
