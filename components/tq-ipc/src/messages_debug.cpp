// Diagnostic forms of the messages, for logs and for messages about unexpected replies. Secrets
// (`secret`, `api_key`) are written only as the one redaction marker.

#include <string>
#include <type_traits>
#include <vector>

#include "tq_ipc/messages.hpp"

namespace tq_ipc {
namespace {

namespace diag = tq_core::diag;

// Time values as the desktop's messages about unexpected replies show them: an instant as
// Timestamp(2026-12-15T02:45:51.123Z), a duration in the largest unit that keeps an integer part
// with the fraction's trailing zeros dropped, as WallDuration(1.5s) or WallDuration(250ms).
struct Instant {
  const tq_core::Timestamp& value;
  void debug(diag::Formatter& f) const {
    f.raw("Timestamp(");
    f.raw(value.to_rfc3339());
    f.raw(")");
  }
};

// `whole` units and `fraction` of the next `digits` decimal places, then the unit's suffix.
std::string decimal(std::uint64_t whole, std::uint32_t fraction, int digits,
                    std::string_view unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string places = std::to_string(fraction);
    places.insert(0, static_cast<std::size_t>(digits) - places.size(), '0');
    places.erase(places.find_last_not_of('0') + 1);
    out += '.';
    out += places;
  }
  out += unit;
  return out;
}

struct Span {
  const tq_core::WallDuration& value;
  void debug(diag::Formatter& f) const {
    const std::uint64_t secs = value.secs();
    const std::uint32_t nanos = value.subsec_nanos();
    std::string text;
    if (secs > 0)
      text = decimal(secs, nanos, 9, "s");
    else if (nanos >= 1'000'000)
      text = decimal(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
    else if (nanos >= 1'000)
      text = decimal(nanos / 1'000, nanos % 1'000, 3, "\u00b5s");
    else
      text = decimal(nanos, 0, 0, "ns");
    f.raw("WallDuration(");
    f.raw(text);
    f.raw(")");
  }
};

struct OptionalSpan {
  const std::optional<tq_core::WallDuration>& value;
  void debug(diag::Formatter& f) const {
    if (!value) {
      f.raw("None");
      return;
    }
    diag::Tuple(f, "Some").field(Span{*value}).finish();
  }
};

// A present secret is shown as Some(<redacted>): whether one is set is not the secret.
struct OptionalSecret {
  const std::optional<std::string>& value;
  void debug(diag::Formatter& f) const {
    if (!value) {
      f.raw("None");
      return;
    }
    diag::Tuple(f, "Some").field(diag::kRedacted).finish();
  }
};

template <typename T>
struct List {
  const std::vector<T>& items;
  void debug(diag::Formatter& f) const {
    f.raw("[");
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) f.raw(", ");
      diag::write(f, items[i]);
    }
    f.raw("]");
  }
};

struct TimerStateForm {
  const tq_core::TimerState& state;
  void debug(diag::Formatter& f) const {
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, tq_core::TimerState::Stopped>) {
            f.raw("Stopped");
          } else if constexpr (std::is_same_v<S, tq_core::TimerState::Running>) {
            diag::Struct(f, "Running")
                .field("time_entry_id", s.time_entry_id)
                .field("started_at", Instant{s.started_at})
                .field("accumulated", Span{s.accumulated})
                .finish();
          } else {
            diag::Struct(f, "Paused")
                .field("time_entry_id", s.time_entry_id)
                .field("accumulated", Span{s.accumulated})
                .finish();
          }
        },
        state.variant());
  }
};

struct TrackingStateForm {
  const tq_core::TrackingState& state;
  void debug(diag::Formatter& f) const {
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, tq_core::TrackingState::Stopped>) {
            f.raw("Stopped");
          } else {
            const bool active = std::is_same_v<S, tq_core::TrackingState::Active>;
            diag::Struct(f, active ? "Active" : "Paused")
                .field("started_at", Instant{s.started_at})
                .finish();
          }
        },
        state.variant());
  }
};

struct TimerSnapshotForm {
  const TimerSnapshot& snapshot;
  void debug(diag::Formatter& f) const {
    diag::Struct(f, "TimerSnapshot")
        .field("state", TimerStateForm{snapshot.state})
        .field("elapsed", Span{snapshot.elapsed})
        .field("as_of", Instant{snapshot.as_of})
        .finish();
  }
};

}  // namespace

void IpcRequest::debug(diag::Formatter& f) const {
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Login>) {
          diag::Struct(f, name())
              .field("identifier", r.identifier)
              .field("secret", diag::kRedacted)
              .finish();
        } else if constexpr (std::is_same_v<R, StartTimer>) {
          diag::Struct(f, name()).field("note", r.note).finish();
        } else if constexpr (std::is_same_v<R, SetActiveProject>) {
          diag::Struct(f, name())
              .field("project_id", r.project_id)
              .field("task_id", r.task_id)
              .finish();
        } else if constexpr (std::is_same_v<R, ResolveIdleTime>) {
          diag::Struct(f, name()).field("keep", r.keep).finish();
        } else if constexpr (std::is_same_v<R, SetOdooConfig>) {
          diag::Struct(f, name())
              .field("base_url", r.base_url)
              .field("api_key", diag::kRedacted)
              .finish();
        } else {
          static_assert(std::is_empty_v<R>, "every kind with fields has its form above");
          f.raw(name());
        }
      },
      v_);
}

void RequestEnvelope::debug(diag::Formatter& f) const {
  diag::Struct(f, "RequestEnvelope")
      .field("id", id)
      .field("version", version)
      .field("request", request)
      .finish();
}

void TrackingSnapshot::debug(diag::Formatter& f) const {
  diag::Struct(f, "TrackingSnapshot")
      .field("state", TrackingStateForm{state})
      .field("as_of", Instant{as_of})
      .finish();
}

void HealthReport::debug(diag::Formatter& f) const {
  diag::Struct(f, "HealthReport")
      .field("as_of", Instant{as_of})
      .field("timer", TimerSnapshotForm{timer})
      .field("tracking", tracking)
      .field("pending_sync_entries", pending_sync_entries)
      .field("screenshot_count", screenshot_count)
      .field("pending_idle_decision", OptionalSpan{pending_idle_decision})
      .field("recorded_today_seconds", recorded_today_seconds)
      .finish();
}

void TaskSummary::debug(diag::Formatter& f) const {
  diag::Struct(f, "TaskSummary").field("id", id).field("name", name).finish();
}

void ProjectSummary::debug(diag::Formatter& f) const {
  diag::Struct(f, "ProjectSummary")
      .field("id", id)
      .field("name", name)
      .field("tasks", List<TaskSummary>{tasks})
      .finish();
}

void ActiveProject::debug(diag::Formatter& f) const {
  diag::Struct(f, "ActiveProject")
      .field("project_id", project_id)
      .field("task_id", task_id)
      .finish();
}

void DeviceLinkStatus::debug(diag::Formatter& f) const {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Approved>) {
          diag::Struct(f, "Approved").field("display_name", s.display_name).finish();
        } else if constexpr (std::is_same_v<S, Failed>) {
          diag::Struct(f, "Failed").field("message", s.message).finish();
        } else if constexpr (std::is_same_v<S, Idle>) {
          f.raw("Idle");
        } else if constexpr (std::is_same_v<S, Pending>) {
          f.raw("Pending");
        } else {
          f.raw("Denied");
        }
      },
      v_);
}

std::string IpcResponse::fmt_debug() const {
  return diag::to_debug_string(*this);
}

void IpcResponse::debug(diag::Formatter& f) const {
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Health>) {
          diag::Tuple(f, name()).field(r).finish();
        } else if constexpr (std::is_same_v<R, LoggedIn>) {
          diag::Struct(f, name()).field("display_name", r.display_name).finish();
        } else if constexpr (std::is_same_v<R, CurrentUser>) {
          diag::Struct(f, name()).field("display_name", r.display_name).finish();
        } else if constexpr (std::is_same_v<R, Projects>) {
          diag::Struct(f, name()).field("projects", List<ProjectSummary>{r.projects}).finish();
        } else if constexpr (std::is_same_v<R, ActiveProjectInfo>) {
          diag::Struct(f, name()).field("active", r.active).finish();
        } else if constexpr (std::is_same_v<R, Error>) {
          diag::Struct(f, name()).field("message", r.message).finish();
        } else if constexpr (std::is_same_v<R, DashboardLink>) {
          diag::Struct(f, name()).field("url", r.url).finish();
        } else if constexpr (std::is_same_v<R, OdooConfig>) {
          diag::Struct(f, name())
              .field("base_url", r.base_url)
              .field("api_key", OptionalSecret{r.api_key})
              .finish();
        } else if constexpr (std::is_same_v<R, DeviceLinkStarted>) {
          diag::Struct(f, name()).field("auth_url", r.auth_url).finish();
        } else if constexpr (std::is_same_v<R, DeviceLinkStatus>) {
          diag::Struct(f, name()).field("status", r.status).finish();
        } else {
          static_assert(std::is_empty_v<R>, "every kind with fields has its form above");
          f.raw(name());
        }
      },
      v_);
}

void ResponseEnvelope::debug(diag::Formatter& f) const {
  diag::Struct(f, "ResponseEnvelope")
      .field("id", id)
      .field("version", version)
      .field("response", response)
      .finish();
}

}  // namespace tq_ipc
