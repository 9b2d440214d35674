#pragma once

// The native program's application: the one GTK window, the system's opener and desktop
// notifications. The shell's commands call it from the runtime's threads; every GTK call is
// carried to the window's thread, nothing that can wait on another process runs there, and no
// runtime thread waits for it.

#include <atomic>
#include <functional>
#include <thread>

#include <gtk/gtk.h>

#include "lib/app.hpp"

namespace tolvenar_desktop::native {

// Runs `f` on the window's thread once its event loop runs, never on the calling thread: also
// when the loop is not running yet (the start-up hook holds it) or has ended, when GLib would
// otherwise let the calling thread take the loop's context and run `f` itself.
void on_window_thread(std::function<void()> f);

class NativeApp final : public App {
 public:
  NativeApp();

  void set_window(GtkWindow* window) { window_ = window; }
  GtkWindow* gtk_window() const { return window_; }
  // Tells whether a tray icon can be seen right now (native/tray_indicator.hpp).
  void set_tray_visible(std::function<bool()> probe) { tray_visible_ = std::move(probe); }

  // A close request from the window (its button or the window manager): hidden while a tray
  // icon can bring it back, otherwise the desktop ends.
  void close_requested();
  int exit_code() const { return exit_code_; }

  bool has_window(std::string_view label) override;
  // On the window's thread the operation's outcome; from any other thread the operation is
  // queued for the window's thread and success is answered at once.
  std::expected<void, std::string> window(std::string_view label, WindowOp op) override;
  // Runs on the calling thread, which waits while the system starts the handler: never the
  // window's thread.
  std::expected<void, std::string> open_url(const std::string& url) override;
  bool notification_permission_granted() override { return true; }
  // Asks the session's notification server without waiting for it: a server that never answers
  // holds only this notification's outcome.
  void notify(const std::string& title, const std::string& body, NotifyDone done) override;
  void exit(int code) override;

 private:
  bool on_window_thread_now() const;
  std::expected<void, std::string> window_op(WindowOp op);

  std::thread::id main_thread_;
  GtkWindow* window_ = nullptr;
  std::function<bool()> tray_visible_;
  std::atomic<int> exit_code_{0};
};

}  // namespace tolvenar_desktop::native
