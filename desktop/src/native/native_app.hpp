#pragma once

// The native program's application: the one GTK window, the system's opener and desktop
// notifications. The shell's commands call it from the runtime's threads; every GTK call is
// carried to the window's thread and waited for there.

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>

#include <gtk/gtk.h>

#include "lib/app.hpp"

namespace tolvenar_desktop::native {

class NativeApp final : public App {
 public:
  NativeApp();
  ~NativeApp() override;

  void set_window(GtkWindow* window) { window_ = window; }
  GtkWindow* gtk_window() const { return window_; }
  // Tells whether a tray icon can be seen right now (native/tray_indicator.hpp).
  void set_tray_visible(std::function<bool()> probe) { tray_visible_ = std::move(probe); }

  // A close request from the window (its button or the window manager): hidden while a tray
  // icon can bring it back, otherwise the desktop ends.
  void close_requested();
  // After the event loop: calls still waiting for the window's thread fail instead of waiting.
  void loop_ended() { ended_ = true; }
  int exit_code() const { return exit_code_; }

  bool has_window(std::string_view label) override;
  std::expected<void, std::string> window(std::string_view label, WindowOp op) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  bool notification_permission_granted() override { return true; }
  std::expected<void, std::string> notify(const std::string& title,
                                          const std::string& body) override;
  void exit(int code) override;

 private:
  // Runs `f` on the window's thread and yields its result; from that thread it runs at once.
  template <typename F>
  std::expected<void, std::string> on_main(F f);

  std::expected<void, std::string> window_op(WindowOp op);

  std::thread::id main_thread_;
  GtkWindow* window_ = nullptr;
  std::function<bool()> tray_visible_;
  std::atomic<bool> ended_{false};
  std::atomic<int> exit_code_{0};
};

}  // namespace tolvenar_desktop::native
