#pragma once

// What the shell's commands may ask of the application around them: its windows, the opener of
// web addresses and the desktop notifications. The native program implements it with its window
// toolkit; the test host records every call instead.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tolvenar_desktop {

enum class WindowOp {
  Show,
  Unminimize,
  SetFocus,
  Hide,
  Minimize,
  ToggleMaximize,
  Close,  // a close request, which the shell turns into hiding the window
  StartDragging,
  InternalToggleMaximize,
};

std::string_view window_op_name(WindowOp op);

class App {
 public:
  using NotifyDone = std::function<void(std::expected<void, std::string>)>;

  virtual ~App() = default;

  // Whether a window of that label exists.
  virtual bool has_window(std::string_view label) = 0;
  // One operation on the window of that label; the error's text when it fails.
  virtual std::expected<void, std::string> window(std::string_view label, WindowOp op) = 0;
  // Hands a web address to the system's default handler, as one argument and never through a
  // shell. Callers have checked that it is a web address (commands/web_address.hpp). It may wait
  // for the system: call it where waiting holds up nothing else (the runtime's blocking pool).
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // Whether the page may show desktop notifications.
  virtual bool notification_permission_granted() = 0;
  // Shows a desktop notification and returns at once; `done` is called once with the outcome,
  // on whichever thread learns it.
  virtual void notify(const std::string& title, const std::string& body, NotifyDone done) = 0;
  // Ends the application in order with that exit code (the tray's Exit).
  virtual void exit(int code) = 0;
};

}  // namespace tolvenar_desktop
