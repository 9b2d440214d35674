#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tq_core/ids.hpp"
#include "tq_core/json/error.hpp"
#include "tq_core/observations.hpp"
#include "tq_core/time.hpp"
#include "tq_core/uuid.hpp"

namespace tq_core {

class Clock;

enum class Severity : std::uint8_t { Info, Warning, Critical };

namespace events {

struct UserLoggedIn {
  UserId user_id;
  SessionId session_id;
  std::string provider;
  friend bool operator==(const UserLoggedIn&, const UserLoggedIn&) = default;
};
struct UserLoggedOut {
  UserId user_id;
  SessionId session_id;
  std::string reason;
  friend bool operator==(const UserLoggedOut&, const UserLoggedOut&) = default;
};
struct TimerStarted {
  TimeEntryId time_entry_id;
  std::optional<std::int64_t> project_id;
  std::optional<std::int64_t> task_id;
  friend bool operator==(const TimerStarted&, const TimerStarted&) = default;
};
struct TimerPaused {
  TimeEntryId time_entry_id;
  WallDuration elapsed;
  friend bool operator==(const TimerPaused&, const TimerPaused&) = default;
};
struct TimerResumed {
  TimeEntryId time_entry_id;
  friend bool operator==(const TimerResumed&, const TimerResumed&) = default;
};
struct TimerStopped {
  TimeEntryId time_entry_id;
  WallDuration total_elapsed;
  std::optional<std::int64_t> project_id;
  std::optional<std::int64_t> task_id;
  friend bool operator==(const TimerStopped&, const TimerStopped&) = default;
};
struct TrackingStarted {
  friend bool operator==(const TrackingStarted&, const TrackingStarted&) = default;
};
struct TrackingPaused {
  friend bool operator==(const TrackingPaused&, const TrackingPaused&) = default;
};
struct TrackingResumed {
  friend bool operator==(const TrackingResumed&, const TrackingResumed&) = default;
};
struct TrackingStopped {
  friend bool operator==(const TrackingStopped&, const TrackingStopped&) = default;
};
struct CollectorExecuted {
  Uuid collector_id;
  WallDuration duration;
  std::uint32_t observation_count = 0;
  friend bool operator==(const CollectorExecuted&, const CollectorExecuted&) = default;
};
struct CollectorFailed {
  Uuid collector_id;
  std::string reason;
  friend bool operator==(const CollectorFailed&, const CollectorFailed&) = default;
};
struct ObservationRecorded {
  Observation observation;
  friend bool operator==(const ObservationRecorded&, const ObservationRecorded&) = default;
};
struct ScreenshotCaptured {
  Uuid collector_id;
  std::string storage_ref;
  friend bool operator==(const ScreenshotCaptured&, const ScreenshotCaptured&) = default;
};
struct SyncRequested {
  std::string trigger;
  friend bool operator==(const SyncRequested&, const SyncRequested&) = default;
};
struct SyncCompleted {
  std::uint32_t records_sent = 0;
  friend bool operator==(const SyncCompleted&, const SyncCompleted&) = default;
};
struct SyncFailed {
  std::string reason;
  bool will_retry = false;
  friend bool operator==(const SyncFailed&, const SyncFailed&) = default;
};
struct ConfigurationChanged {
  std::string key;
  std::string source;
  friend bool operator==(const ConfigurationChanged&, const ConfigurationChanged&) = default;
};
struct IncidentCreated {
  std::string category;
  Severity severity = Severity::Info;
  std::string description;
  friend bool operator==(const IncidentCreated&, const IncidentCreated&) = default;
};

}  // namespace events

// The 19 kinds of fact the agent records. The alternative's index is the event's EventKind.
using DomainEvent =
    std::variant<events::UserLoggedIn, events::UserLoggedOut, events::TimerStarted,
                 events::TimerPaused, events::TimerResumed, events::TimerStopped,
                 events::TrackingStarted, events::TrackingPaused, events::TrackingResumed,
                 events::TrackingStopped, events::CollectorExecuted, events::CollectorFailed,
                 events::ObservationRecorded, events::ScreenshotCaptured, events::SyncRequested,
                 events::SyncCompleted, events::SyncFailed, events::ConfigurationChanged,
                 events::IncidentCreated>;

enum class EventKind : std::uint8_t {
  UserLoggedIn,
  UserLoggedOut,
  TimerStarted,
  TimerPaused,
  TimerResumed,
  TimerStopped,
  TrackingStarted,
  TrackingPaused,
  TrackingResumed,
  TrackingStopped,
  CollectorExecuted,
  CollectorFailed,
  ObservationRecorded,
  ScreenshotCaptured,
  SyncRequested,
  SyncCompleted,
  SyncFailed,
  ConfigurationChanged,
  IncidentCreated,
};

inline constexpr std::size_t kEventKindCount = std::variant_size_v<DomainEvent>;

inline EventKind kind_of(const DomainEvent& event) {
  return static_cast<EventKind>(event.index());
}

// The variant names in kind order, as the JSON tag writes them.
inline constexpr std::array<std::string_view, kEventKindCount> kEventNames = {
    "UserLoggedIn",        "UserLoggedOut",        "TimerStarted",      "TimerPaused",
    "TimerResumed",        "TimerStopped",         "TrackingStarted",   "TrackingPaused",
    "TrackingResumed",     "TrackingStopped",      "CollectorExecuted", "CollectorFailed",
    "ObservationRecorded", "ScreenshotCaptured",   "SyncRequested",     "SyncCompleted",
    "SyncFailed",          "ConfigurationChanged", "IncidentCreated",
};

// What travels on the bus, waits in the outbox and is uploaded.
struct EventEnvelope {
  Uuid event_id;
  Uuid correlation_id;
  DeviceId device_id;
  Timestamp occurred_at;
  std::uint16_t schema_version = 1;
  DomainEvent event;

  // correlation_id first, then occurred_at from the clock, then event_id; schema version 1.
  static EventEnvelope make(DomainEvent event, DeviceId device_id, const Clock& clock);

  EventKind kind() const { return kind_of(event); }

  // The compact JSON text kept in the outbox and uploaded: members in declared order, the
  // event's "type" first. Writing cannot fail.
  std::string to_json_bytes() const;
  // Reads the text back: members in any order, unknown members skipped, the positional form,
  // the event's tag anywhere; nothing but white space may follow. The error's message() names
  // the fault and where in the text it was found.
  static std::expected<EventEnvelope, json::ReadError> from_json_bytes(std::string_view bytes);

  friend bool operator==(const EventEnvelope&, const EventEnvelope&) = default;
};

}  // namespace tq_core
