#include "tq_sync/server_event.hpp"

#include <array>
#include <variant>

#include "tq_core/events_json.hpp"
#include "tq_core/json/source.hpp"
#include "tq_core/uuid.hpp"

namespace tq_sync {

namespace {

using tq_core::json::Object;
using tq_core::json::Value;

constexpr std::array<std::string_view, tq_core::kEventKindCount> kServerEventTypes = {
    "user_logged_in",       "user_logged_out",       "timer_started",      "timer_paused",
    "timer_resumed",        "timer_stopped",         "tracking_started",   "tracking_paused",
    "tracking_resumed",     "tracking_stopped",      "collector_executed", "collector_failed",
    "observation_recorded", "screenshot_captured",   "sync_requested",     "sync_completed",
    "sync_failed",          "configuration_changed", "incident_created",
};

// The project that travels with an event: the timer's own on start and stop, else the choice.
std::optional<tq_ipc::ActiveProject> project_of(
    const tq_core::DomainEvent& event, const std::optional<tq_ipc::ActiveProject>& chosen) {
  const auto own = [](const auto& e) -> std::optional<tq_ipc::ActiveProject> {
    if (!e.project_id) return std::nullopt;
    return tq_ipc::ActiveProject{*e.project_id, e.task_id};
  };
  if (const auto* started = std::get_if<tq_core::events::TimerStarted>(&event))
    return own(*started);
  if (const auto* stopped = std::get_if<tq_core::events::TimerStopped>(&event))
    return own(*stopped);
  return chosen;
}

}  // namespace

std::string_view server_event_type(tq_core::EventKind kind) {
  return kServerEventTypes[static_cast<std::size_t>(kind)];
}

tq_core::Result<Value> to_server_event(const tq_core::EventEnvelope& envelope,
                                       const std::optional<tq_ipc::ActiveProject>& chosen) {
  // The event's own JSON form, taken as a value so that it can be written with sorted members.
  auto payload = tq_core::json::parse(tq_core::json::to_text(envelope.event));
  if (!payload)
    return std::unexpected(tq_core::DomainError::serialization("failed to encode event body: " +
                                                               payload.error().message()));

  Object metadata;
  metadata.emplace_back("event_id", tq_core::fmt_uuid_hyphenated(envelope.event_id));
  metadata.emplace_back("correlation_id", tq_core::fmt_uuid_hyphenated(envelope.correlation_id));
  if (auto project = project_of(envelope.event, chosen)) {
    metadata.emplace_back("project_id", project->project_id);
    if (project->task_id) metadata.emplace_back("task_id", *project->task_id);
  }

  Object event;
  event.emplace_back("event_type", std::string(server_event_type(envelope.kind())));
  event.emplace_back("event_timestamp", envelope.occurred_at.to_display_string());
  event.emplace_back("schema_version", static_cast<std::uint64_t>(envelope.schema_version));
  event.emplace_back("metadata", std::move(metadata));
  event.emplace_back("payload", std::move(*payload));
  return Value(std::move(event));
}

}  // namespace tq_sync
