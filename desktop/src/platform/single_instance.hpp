#pragma once

// One desktop per user: a lock file and a local socket in the user's private runtime folder,
// named by the application identifier. The first launch holds the lock and listens; a later one
// finds the lock taken, hands its arguments over through the socket, and ends. Checked before
// any window or agent probe. (A session bus is not relied on: without one, GLib's own unique
// applications are silently not unique.)

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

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

  // How long a running instance reads one hand-over's arguments, all of them together: a peer
  // that trickles its bytes is cut off then and counts as handed over.
  static constexpr std::chrono::milliseconds kHandoverReadLimit{1'000};

  Role role() const { return role_; }

  // The first instance: takes the hand-overs of later launches on `executor` (a strand), from now
  // until the executor's runtime stops, independent of any window or event loop. A hand-over from
  // a process of this user is read to its end or its limit, confirmed with one byte, and then
  // reported to `on_handover`, also when the confirmation could not be sent (the launch that
  // asked may have stopped waiting for it, but it did ask). One from another user is dropped
  // unread and unreported. Called at most once.
  void serve_handovers(asio::any_io_executor executor, std::function<void()> on_handover,
                       std::chrono::milliseconds read_limit = kHandoverReadLimit);

 private:
  SingleInstance(Role role, Fd lock, Fd listener)
      : role_(role), lock_(std::move(lock)), listener_(std::move(listener)) {}

  Role role_;
  Fd lock_;
  Fd listener_;
};

}  // namespace tolvenar_desktop::platform
