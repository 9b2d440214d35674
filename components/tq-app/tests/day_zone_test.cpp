#include "tq_app/day_zone.hpp"

#include <gtest/gtest.h>

#include "tq_core/testing/time.hpp"

namespace tq_app {
namespace {

using tq_core::testing::at;

using tq_core::Timestamp;

TEST(LocalDayZone, BoundsAreLocalMidnightAndTwentyFourHoursLater) {
  struct Case {
    const char* zone;
    const char* instant;
    const char* start;
    const char* end;
  };
  for (const Case& c : {
           // Five hours behind UTC: 03:00 UTC still belongs to the previous local day.
           Case{"Etc/GMT+5", "2026-03-10T03:00:00Z", "2026-03-09T05:00:00Z",
                "2026-03-10T05:00:00Z"},
           // Local midnight itself opens the day; one second before it is the day before.
           Case{"Europe/Berlin", "2026-07-01T22:00:00Z", "2026-07-01T22:00:00Z",
                "2026-07-02T22:00:00Z"},
           Case{"Europe/Berlin", "2026-07-01T21:59:59.999Z", "2026-06-30T22:00:00Z",
                "2026-07-01T22:00:00Z"},
           // Clocks jump from 00:00 to 01:00: the day starts at 01:00 local time.
           Case{"America/Sao_Paulo", "2018-11-04T12:00:00Z", "2018-11-04T03:00:00Z",
                "2018-11-05T03:00:00Z"},
           // Clocks fall back from 01:00 to 00:00: the first of the two midnights.
           Case{"America/Havana", "2019-11-03T12:00:00Z", "2019-11-03T04:00:00Z",
                "2019-11-04T04:00:00Z"},
           // A change later in the day: the end is 24 hours on, an hour past local midnight.
           Case{"America/New_York", "2026-03-08T12:00:00Z", "2026-03-08T05:00:00Z",
                "2026-03-09T05:00:00Z"},
       }) {
    const auto bounds = LocalDayZone(c.zone).today_bounds(at(c.instant));
    ASSERT_TRUE(bounds) << c.zone << " " << c.instant;
    EXPECT_EQ(bounds->start, at(c.start)) << c.zone << " " << c.instant;
    EXPECT_EQ(bounds->end, at(c.end)) << c.zone << " " << c.instant;
  }
}

TEST(LocalDayZone, UnknownZoneOrUnreachableInstantHasNoBounds) {
  EXPECT_FALSE(LocalDayZone("Nowhere/Atlantis").today_bounds(at("2026-03-10T03:00:00Z")));
  EXPECT_FALSE(LocalDayZone("").today_bounds(at("2026-03-10T03:00:00Z")));
  const auto distant = Timestamp::from_unix(Timestamp::kMaxUnixSecs, 0).value();
  EXPECT_FALSE(LocalDayZone("Europe/Berlin").today_bounds(distant));
}

TEST(LocalDayZone, SystemZoneIsTheNamedZoneOfTheSystem) {
  const auto instant = at("2026-03-10T03:00:00Z");
  const auto name = system_zone_name();
  if (!name) {
    EXPECT_FALSE(LocalDayZone().today_bounds(instant));
    return;
  }
  EXPECT_EQ(LocalDayZone().today_bounds(instant), LocalDayZone(*name).today_bounds(instant));
}

}  // namespace
}  // namespace tq_app
