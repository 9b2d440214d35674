// The desktop's side of the messages' JSON: reading a reply body, writing a request envelope, and
// the reply records turned into the JSON values that the web page receives. Page objects are built
// in declaration order and then sorted by name, as a map would hold them; the page sees every
// member of a record, null where an optional value is absent.

#include <utility>

#include "tq_ipc/messages.hpp"

namespace tq_ipc {
namespace {

namespace json = tq_core::json;

json::Value instant(const tq_core::Timestamp& t) {
  return json::Value(t.to_rfc3339());
}

json::Value duration(const tq_core::WallDuration& d) {
  return json::Object{{"nanos", json::Value(std::uint64_t{d.subsec_nanos()})},
                      {"secs", json::Value(d.secs())}};
}

json::Value sorted(json::Object members) {
  json::Value v(std::move(members));
  json::sort_objects(v);
  return v;
}

json::Value timer_state(const tq_core::TimerState& state) {
  return std::visit(
      [](const auto& s) -> json::Value {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, tq_core::TimerState::Running>) {
          return sorted({{"status", "running"},
                         {"time_entry_id", json::Value(s.time_entry_id.to_string())},
                         {"started_at", instant(s.started_at)},
                         {"accumulated", duration(s.accumulated)}});
        } else if constexpr (std::is_same_v<S, tq_core::TimerState::Paused>) {
          return sorted({{"status", "paused"},
                         {"time_entry_id", json::Value(s.time_entry_id.to_string())},
                         {"accumulated", duration(s.accumulated)}});
        } else {
          return sorted({{"status", "stopped"}});
        }
      },
      state.variant());
}

json::Value tracking_state(const tq_core::TrackingState& state) {
  return std::visit(
      [](const auto& s) -> json::Value {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, tq_core::TrackingState::Active>) {
          return sorted({{"status", "active"}, {"started_at", instant(s.started_at)}});
        } else if constexpr (std::is_same_v<S, tq_core::TrackingState::Paused>) {
          return sorted({{"status", "paused"}, {"started_at", instant(s.started_at)}});
        } else {
          return sorted({{"status", "stopped"}});
        }
      },
      state.variant());
}

json::Value optional_id(const std::optional<std::int64_t>& id) {
  return id ? json::Value(*id) : json::Value();
}

}  // namespace

json::Value HealthReport::to_json_value() const {
  return sorted({
      {"as_of", instant(as_of)},
      {"timer", sorted({{"state", timer_state(timer.state)},
                        {"elapsed", duration(timer.elapsed)},
                        {"as_of", instant(timer.as_of)}})},
      {"tracking",
       sorted({{"state", tracking_state(tracking.state)}, {"as_of", instant(tracking.as_of)}})},
      {"pending_sync_entries", json::Value(pending_sync_entries)},
      {"screenshot_count", json::Value(screenshot_count)},
      {"pending_idle_decision",
       pending_idle_decision ? duration(*pending_idle_decision) : json::Value()},
      {"recorded_today_seconds", json::Value(recorded_today_seconds)},
  });
}

json::Value ProjectSummary::list_to_json_value(std::vector<ProjectSummary> projects) {
  json::Array out;
  out.reserve(projects.size());
  for (auto& p : projects) {
    json::Array tasks;
    tasks.reserve(p.tasks.size());
    for (auto& t : p.tasks)
      tasks.push_back(sorted({{"id", json::Value(t.id)}, {"name", std::move(t.name)}}));
    out.push_back(sorted(
        {{"id", json::Value(p.id)}, {"name", std::move(p.name)}, {"tasks", std::move(tasks)}}));
  }
  return json::Value(std::move(out));
}

json::Value ActiveProject::to_json_value(const std::optional<ActiveProject>& active) {
  if (!active) return json::Value();
  return sorted(
      {{"project_id", json::Value(active->project_id)}, {"task_id", optional_id(active->task_id)}});
}

json::Value DeviceLinkStatus::to_json_value() const {
  return std::visit(
      [](const auto& s) -> json::Value {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Approved>) {
          return sorted({{"status", "Approved"}, {"display_name", s.display_name}});
        } else if constexpr (std::is_same_v<S, Failed>) {
          return sorted({{"status", "Failed"}, {"message", s.message}});
        } else if constexpr (std::is_same_v<S, Idle>) {
          return sorted({{"status", "Idle"}});
        } else if constexpr (std::is_same_v<S, Pending>) {
          return sorted({{"status", "Pending"}});
        } else {
          return sorted({{"status", "Denied"}});
        }
      },
      v_);
}

tq_core::json::ReadResult<ResponseEnvelope> ResponseEnvelope::read_json(std::string_view body) {
  return tq_core::json::from_text<ResponseEnvelope>(body, tq_core::json::FoundStyle::Replies);
}

void RequestEnvelope::write_json(std::string& out) const {
  tq_core::json::Writer writer(out);
  tq_core::json::write(writer, *this);
}

}  // namespace tq_ipc
