#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <X11/Xlib.h>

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
class Connection {
 public:
  explicit Connection(std::optional<std::string> display_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs fn(Display*) with a live connection; none when no display could be reached.
  template <typename F>
  auto with_display(F&& fn) -> std::optional<std::invoke_result_t<F&, Display*>> {
    std::lock_guard guard(lock_);
    Display* display = acquire();
    if (display == nullptr) return std::nullopt;
    std::optional<std::invoke_result_t<F&, Display*>> result(fn(display));
    if (lost_.load()) {
      // The result was made from a failing connection; it may be partial, so drop it.
      close();
      return std::nullopt;
    }
    return result;
  }

 private:
  friend void handle_io_exit(Display*, void*);
  Display* acquire();
  void close();

  std::optional<std::string> display_name_;
  std::mutex lock_;
  Display* display_ = nullptr;
  std::atomic<bool> lost_{false};
};

// A deleter for memory that Xlib hands out.
struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};

}  // namespace tq_platform::x11
