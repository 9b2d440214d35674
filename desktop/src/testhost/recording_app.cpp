#include "testhost/recording_app.hpp"

#include "context/context.hpp"

namespace tolvenar_desktop::testhost {

namespace json = tq_core::json;

bool RecordingApp::has_window(std::string_view label) {
  return label == context::MAIN_WINDOW.label;
}

std::expected<void, std::string> RecordingApp::window(std::string_view label, WindowOp op) {
  std::lock_guard lock(mutex_);
  window_.push_back(
      json::Object{{"label", std::string(label)}, {"op", std::string(window_op_name(op))}});
  return {};
}

std::expected<void, std::string> RecordingApp::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return {};
}

void RecordingApp::notify(const std::string& title, const std::string& body, NotifyDone done) {
  {
    std::lock_guard lock(mutex_);
    notifications_.push_back(json::Object{{"body", body}, {"title", title}});
  }
  done({});
}

json::Value RecordingApp::recorded() const {
  std::lock_guard lock(mutex_);
  json::Array opened(opened_.begin(), opened_.end());
  return json::Object{
      {"notifications", notifications_}, {"opened", std::move(opened)}, {"window", window_}};
}

}  // namespace tolvenar_desktop::testhost
