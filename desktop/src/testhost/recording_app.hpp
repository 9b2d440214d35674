#pragma once

// The test host's application: one window "main" that exists only as a name, and recorders in
// place of the window system, the browser and the desktop notifications.

#include <mutex>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "tq_core/json/value.hpp"

namespace tolvenar_desktop::testhost {

class RecordingApp final : public App {
 public:
  bool has_window(std::string_view label) override;
  std::expected<void, std::string> window(std::string_view label, WindowOp op) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  bool notification_permission_granted() override { return true; }
  void notify(const std::string& title, const std::string& body, NotifyDone done) override;
  // The test host has no tray whose Exit could ask for this; it keeps running.
  void exit(int) override {}

  // {"notifications":[{"body","title"}...],"opened":[url...],"window":[{"label","op"}...]}
  tq_core::json::Value recorded() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  tq_core::json::Array notifications_;
  tq_core::json::Array window_;
};

}  // namespace tolvenar_desktop::testhost
