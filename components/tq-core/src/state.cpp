#include "tq_core/state.hpp"

namespace tq_core {
namespace {

DomainError timer_refused(const char* reason) {
  return DomainError::invalid_state("timer", reason);
}
DomainError tracking_refused(const char* reason) {
  return DomainError::invalid_state("tracking", reason);
}

// The running stretch up to now; zero when the clock was set back past its start.
WallDuration run(const TimerState::Running& r, Timestamp now) {
  return now.saturating_duration_since(r.started_at);
}

}  // namespace

Result<TimerState> TimerState::start(TimeEntryId id, Timestamp now) const {
  if (!is_stopped())
    return std::unexpected(
        timer_refused("cannot start while a timer is already running or paused"));
  return TimerState(Running{id, now, WallDuration::zero()});
}

Result<TimerState::WithElapsed> TimerState::pause(Timestamp now) const {
  if (is_stopped()) return std::unexpected(timer_refused("no active timer"));
  const auto* r = std::get_if<Running>(&v_);
  if (!r) return std::unexpected(timer_refused("cannot pause a timer that is not running"));
  const WallDuration total = r->accumulated.saturating_add(run(*r, now));
  return WithElapsed{Paused{r->time_entry_id, total}, total};
}

Result<TimerState> TimerState::resume(Timestamp now) const {
  if (is_stopped()) return std::unexpected(timer_refused("no active timer"));
  const auto* p = std::get_if<Paused>(&v_);
  if (!p) return std::unexpected(timer_refused("cannot resume a timer that is not paused"));
  return TimerState(Running{p->time_entry_id, now, p->accumulated});
}

Result<TimerState::WithElapsed> TimerState::stop(Timestamp now) const {
  if (is_stopped())
    return std::unexpected(timer_refused("cannot stop a timer that is not running"));
  return WithElapsed{Stopped{}, elapsed(now)};
}

Result<TimerState> TimerState::discard_trailing(WallDuration d) const {
  if (is_stopped()) return std::unexpected(timer_refused("no active timer"));
  const auto* p = std::get_if<Paused>(&v_);
  if (!p) return std::unexpected(timer_refused("can only discard trailing duration while paused"));
  return TimerState(Paused{p->time_entry_id, p->accumulated.saturating_sub(d)});
}

WallDuration TimerState::elapsed(Timestamp now) const {
  if (const auto* r = std::get_if<Running>(&v_)) return r->accumulated.saturating_add(run(*r, now));
  if (const auto* p = std::get_if<Paused>(&v_)) return p->accumulated;
  return WallDuration::zero();
}

Result<TimeEntryId> TimerState::active_entry() const {
  if (const auto* r = std::get_if<Running>(&v_)) return r->time_entry_id;
  if (const auto* p = std::get_if<Paused>(&v_)) return p->time_entry_id;
  return std::unexpected(timer_refused("no active timer"));
}

Result<TrackingState> TrackingState::start(Timestamp now) const {
  if (!is_stopped())
    return std::unexpected(
        tracking_refused("cannot start tracking that is already active or paused"));
  return TrackingState(Active{now});
}

Result<TrackingState> TrackingState::pause() const {
  const auto* a = std::get_if<Active>(&v_);
  if (!a) return std::unexpected(tracking_refused("cannot pause tracking that is not active"));
  return TrackingState(Paused{a->started_at});
}

Result<TrackingState> TrackingState::resume() const {
  const auto* p = std::get_if<Paused>(&v_);
  if (!p) return std::unexpected(tracking_refused("cannot resume tracking that is not paused"));
  return TrackingState(Active{p->started_at});
}

Result<TrackingState> TrackingState::stop() const {
  if (is_stopped())
    return std::unexpected(tracking_refused("cannot stop tracking that is not running"));
  return TrackingState(Stopped{});
}

}  // namespace tq_core
