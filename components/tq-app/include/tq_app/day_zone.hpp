#pragma once

#include <optional>
#include <string>

#include "tq_core/time.hpp"

namespace tq_app {

// The local calendar day as two UTC instants: local midnight and 24 hours later (not the next
// local midnight, which differs on days when the clocks change).
struct DayBounds {
  tq_core::Timestamp start;
  tq_core::Timestamp end;

  friend bool operator==(const DayBounds&, const DayBounds&) = default;
};

// Where "today" begins and ends for the person at this desk.
class DayZone {
 public:
  virtual ~DayZone() = default;
  // The bounds of the local day that contains `instant`; none when the zone is unknown.
  virtual std::optional<DayBounds> today_bounds(tq_core::Timestamp instant) const = 0;
};

// A day in an IANA time zone of the system's time-zone database. When local midnight does not
// exist (the clocks jump over it) the day starts at 01:00; when midnight occurs twice, at the
// first of the two.
class LocalDayZone final : public DayZone {
 public:
  // The system's zone, asked for anew on every call, so that a change of zone takes effect
  // without a restart.
  LocalDayZone() = default;
  // A fixed zone by name, e.g. "Europe/Berlin".
  explicit LocalDayZone(std::string zone_name) : zone_name_(std::move(zone_name)) {}

  std::optional<DayBounds> today_bounds(tq_core::Timestamp instant) const override;

 private:
  std::optional<std::string> zone_name_;
};

// The IANA name of the system's time zone; none when it cannot be determined or is not in the
// time-zone database.
std::optional<std::string> system_zone_name();

}  // namespace tq_app
