#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tq_core/ids.hpp"
#include "tq_core/json/error.hpp"
#include "tq_core/json/value.hpp"
#include "tq_core/time.hpp"
#include "tq_core/uuid.hpp"

namespace tq_core {

// The activity-level scale.
enum class Engagement : std::uint8_t { Active, Passive, Away };

struct ActiveWindow {
  std::string application;
  std::optional<std::string> window_title;
  friend bool operator==(const ActiveWindow&, const ActiveWindow&) = default;
};

struct IdleStatus {
  bool is_idle = false;
  WallDuration duration_idle;
  friend bool operator==(const IdleStatus&, const IdleStatus&) = default;
};

struct ActivityLevel {
  std::uint8_t score_percent = 0;
  std::uint32_t active_samples = 0;
  std::uint32_t total_samples = 0;
  std::uint64_t mouse_distance_px = 0;
  Engagement engagement = Engagement::Passive;
  std::uint32_t longest_gap_secs = 0;
  std::uint32_t input_bursts = 0;
  bool synthetic_input_suspected = false;
  friend bool operator==(const ActivityLevel&, const ActivityLevel&) = default;
};

struct Screenshot {
  std::string image_base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool blurred = false;
  friend bool operator==(const Screenshot&, const Screenshot&) = default;
};

struct SystemInfo {
  std::string os_name;
  std::string os_version;
  std::string hostname;
  std::uint64_t total_memory_bytes = 0;
  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

struct OtherPayload {
  std::string kind;
  json::Value data;  // objects held with their members in ascending byte order of the names
  friend bool operator==(const OtherPayload&, const OtherPayload&) = default;
};

// One collector reading; the alternative's index is the kind's number (0 to 5).
using ObservationPayload =
    std::variant<ActiveWindow, IdleStatus, ActivityLevel, Screenshot, SystemInfo, OtherPayload>;

// The payload alone as compact JSON text, as the observation store keeps it, and back. Read
// from text, the tag must be a string; faults in the kind's members carry no position.
std::string payload_to_json(const ObservationPayload& payload);
std::expected<ObservationPayload, json::ReadError> payload_from_json(std::string_view text);

struct Observation {
  Uuid id;
  Uuid collector_id;
  DeviceId device_id;
  Timestamp occurred_at;
  ObservationPayload payload;
  friend bool operator==(const Observation&, const Observation&) = default;
};

}  // namespace tq_core
