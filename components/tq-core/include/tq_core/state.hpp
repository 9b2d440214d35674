#pragma once

#include <variant>

#include "tq_core/error.hpp"
#include "tq_core/ids.hpp"
#include "tq_core/time.hpp"

namespace tq_core {

// The work timer as a value. Transitions are pure: they return the next state or an InvalidState
// error with entity "timer", and leave storing and publishing to the timer service.
class TimerState {
 public:
  struct Stopped {
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  struct Running {
    TimeEntryId time_entry_id;
    Timestamp started_at;      // start of the current running stretch
    WallDuration accumulated;  // earlier running stretches
    friend bool operator==(const Running&, const Running&) = default;
  };
  struct Paused {
    TimeEntryId time_entry_id;
    WallDuration accumulated;
    friend bool operator==(const Paused&, const Paused&) = default;
  };
  using Variant = std::variant<Stopped, Running, Paused>;

  // A transition that also reports an elapsed time: the new accumulated time of a pause, the
  // total of a stop.
  struct WithElapsed;

  TimerState() = default;
  TimerState(Stopped s) : v_(s) {}
  TimerState(Running r) : v_(r) {}
  TimerState(Paused p) : v_(p) {}

  const Variant& variant() const { return v_; }
  bool is_stopped() const { return std::holds_alternative<Stopped>(v_); }
  bool is_running() const { return std::holds_alternative<Running>(v_); }
  bool is_paused() const { return std::holds_alternative<Paused>(v_); }

  Result<TimerState> start(TimeEntryId id, Timestamp now) const;
  Result<WithElapsed> pause(Timestamp now) const;
  Result<TimerState> resume(Timestamp now) const;
  Result<WithElapsed> stop(Timestamp now) const;
  Result<TimerState> discard_trailing(WallDuration d) const;

  WallDuration elapsed(Timestamp now) const;
  Result<TimeEntryId> active_entry() const;

  friend bool operator==(const TimerState&, const TimerState&) = default;

 private:
  Variant v_;
};

struct TimerState::WithElapsed {
  TimerState next;
  WallDuration elapsed;
};

// The timer as reported to the desktop: the state, its elapsed time at as_of, and as_of.
struct TimerSnapshot {
  TimerState state;
  WallDuration elapsed;
  Timestamp as_of;

  static TimerSnapshot of(const TimerState& state, Timestamp now) {
    return {state, state.elapsed(now), now};
  }
  friend bool operator==(const TimerSnapshot&, const TimerSnapshot&) = default;
};

// Activity tracking as a value; decides whether the collectors record anything.
class TrackingState {
 public:
  struct Stopped {
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  struct Active {
    Timestamp started_at;
    friend bool operator==(const Active&, const Active&) = default;
  };
  struct Paused {
    Timestamp started_at;  // still the start of tracking
    friend bool operator==(const Paused&, const Paused&) = default;
  };
  using Variant = std::variant<Stopped, Active, Paused>;

  TrackingState() = default;
  TrackingState(Stopped s) : v_(s) {}
  TrackingState(Active a) : v_(a) {}
  TrackingState(Paused p) : v_(p) {}

  const Variant& variant() const { return v_; }
  bool is_active() const { return std::holds_alternative<Active>(v_); }
  bool is_stopped() const { return std::holds_alternative<Stopped>(v_); }
  bool is_paused() const { return std::holds_alternative<Paused>(v_); }

  Result<TrackingState> start(Timestamp now) const;
  Result<TrackingState> pause() const;
  Result<TrackingState> resume() const;
  Result<TrackingState> stop() const;

  friend bool operator==(const TrackingState&, const TrackingState&) = default;

 private:
  Variant v_;
};

}  // namespace tq_core
