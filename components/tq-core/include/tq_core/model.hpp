#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tq_core/ids.hpp"
#include "tq_core/time.hpp"

namespace tq_core {

// One person known to this device. A later sign-in of the same id replaces the three texts.
struct User {
  UserId id;
  std::string display_name;
  std::string email;
  std::string provider;

  friend bool operator==(const User&, const User&) = default;
};

// One sign-in of a user on this device.
struct Session {
  SessionId id;
  UserId user_id;
  DeviceId device_id;
  Timestamp created_at;
  std::optional<Timestamp> expires_at;  // absent: no end of its own
  bool revoked = false;

  friend bool operator==(const Session&, const Session&) = default;
};

// One stretch of recorded work. Open while ended_at is absent; duration holds only the running
// stretches; project and task are captured at the start and never change afterwards.
struct TimeEntry {
  TimeEntryId id;
  UserId user_id;
  DeviceId device_id;
  Timestamp started_at;
  std::optional<Timestamp> ended_at;
  WallDuration duration;
  std::optional<std::string> note;
  std::optional<std::int64_t> project_id;
  std::optional<std::int64_t> task_id;

  bool is_open() const { return !ended_at.has_value(); }

  friend bool operator==(const TimeEntry&, const TimeEntry&) = default;
};

}  // namespace tq_core
