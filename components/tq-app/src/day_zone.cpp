#include "tq_app/day_zone.hpp"

#include <chrono>
#include <cstdint>
#include <exception>

#include <date/tz.h>

namespace tq_app {
namespace {

using tq_core::Timestamp;

// Beyond this distance from the epoch (about 31,000 years) the calendar types of the date
// library overflow; no clock of this agent gets there.
constexpr std::int64_t kMaxAbsUnixSecs = 1'000'000'000'000;

const date::time_zone* find_zone(const std::optional<std::string>& name) {
  try {
    return name ? date::locate_zone(*name) : date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The UTC instant of a local time; the earlier one when it occurs twice, none when it is skipped.
std::optional<date::sys_seconds> to_utc(const date::time_zone& zone, date::local_seconds local) {
  const date::local_info info = zone.get_info(local);
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:
      return date::sys_seconds{local.time_since_epoch() - info.first.offset};
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<DayBounds> LocalDayZone::today_bounds(Timestamp instant) const {
  if (instant.unix_seconds() > kMaxAbsUnixSecs || instant.unix_seconds() < -kMaxAbsUnixSecs)
    return std::nullopt;
  const date::time_zone* zone = find_zone(zone_name_);
  if (!zone) return std::nullopt;

  try {
    const date::sys_seconds utc{std::chrono::seconds{instant.unix_seconds()}};
    const date::local_days day = date::floor<date::days>(zone->to_local(utc));
    auto start = to_utc(*zone, date::local_seconds{day});
    if (!start) start = to_utc(*zone, date::local_seconds{day} + std::chrono::hours{1});
    if (!start) return std::nullopt;

    const std::int64_t start_secs = start->time_since_epoch().count();
    auto start_ts = Timestamp::from_unix(start_secs, 0);
    auto end_ts = Timestamp::from_unix(start_secs + 86'400, 0);
    if (!start_ts || !end_ts) return std::nullopt;
    return DayBounds{*start_ts, *end_ts};
  } catch (const std::exception&) {
    // The library throws on a zone database it cannot read; the day is then unknown.
    return std::nullopt;
  }
}

std::optional<std::string> system_zone_name() {
  const date::time_zone* zone = find_zone(std::nullopt);
  if (!zone) return std::nullopt;
  return std::string(zone->name());
}

}  // namespace tq_app
