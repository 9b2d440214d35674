#pragma once

// One desktop per user: a lock file and a local socket in the user's private runtime folder,
// named by the application identifier. The first launch holds the lock and listens; a later one
// finds the lock taken, hands its arguments over through the socket, and ends. Checked before
// any window or agent probe. (A session bus is not relied on: without one, GLib's own unique
// applications are silently not unique.)

#include <chrono>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/linux/fd.hpp"

namespace tolvenar_desktop::platform {

class SingleInstance {
 public:
  enum class Role { First, HandedOver };

  // `args` and `cwd` travel to the running instance, which ignores them. A second launch waits
  // at most `patience` for the first to take the hand-over (it may be between its lock and its
  // listening socket).
  static std::expected<SingleInstance, std::string> claim(
      const std::filesystem::path& dir, std::string_view app_id, std::span<const std::string> args,
      const std::string& cwd,
      std::chrono::milliseconds patience = std::chrono::milliseconds{5'000});

  Role role() const { return role_; }
  // The listening socket (non-blocking) of the first instance, to watch for hand-overs.
  int listen_fd() const { return listener_.get(); }
  // Takes one waiting hand-over, from this user only, and confirms it; true when one was taken.
  bool accept_handover();

 private:
  SingleInstance(Role role, Fd lock, Fd listener)
      : role_(role), lock_(std::move(lock)), listener_(std::move(listener)) {}

  Role role_;
  Fd lock_;
  Fd listener_;
};

}  // namespace tolvenar_desktop::platform
