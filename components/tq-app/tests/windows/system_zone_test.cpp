#include <cstdlib>
#include <iostream>
#include <sstream>

#include <date/tz.h>

#include <gtest/gtest.h>

#include "tq_app/day_zone.hpp"

// Windows names its zones itself ("W. Europe Standard Time"); the agent reports the IANA name
// that CLDR's table gives for it and reads the rules from the database built into the program.
// Wine derives the Windows zone from the host's TZ, which the test sets (see CMakeLists.txt).
namespace tq_app {
namespace {

TEST(SystemZoneOnWindows, IsAnIanaZoneWithTheRulesOfTheHostZone) {
  const char* host_zone = std::getenv("TQ_TEST_HOST_ZONE");
  ASSERT_NE(host_zone, nullptr) << "run with TZ and TQ_TEST_HOST_ZONE set to one IANA zone";
  const auto name = system_zone_name();
  ASSERT_TRUE(name) << "the Windows zone has no IANA name in the table";
  // Windows zones with the same rules can map to another city of the same rules: compare days
  // in winter and in summer rather than names.
  for (const char* instant : {"2026-01-15T12:00:00Z", "2026-07-15T12:00:00Z"}) {
    const auto at = tq_core::Timestamp::parse_rfc3339(instant).value();
    const auto bounds = LocalDayZone().today_bounds(at);
    ASSERT_TRUE(bounds) << *name;
    EXPECT_EQ(bounds, LocalDayZone(host_zone).today_bounds(at)) << *name << " at " << instant;
  }
}

// The database is built from the IANA sources' text with their comments taken out. A comment
// that the reader took for data (the sources indent some, such as "#STDOFF" lines inside a
// zone) is parsed as one of the zone's lines, and the reader names each it cannot use on the
// standard error, which a windowless program hands to the console it started from.
TEST(BuiltInZoneDatabase, HoldsOnlyData) {
  std::ostringstream complaints;
  auto* const previous = std::cerr.rdbuf(complaints.rdbuf());
  const auto& database = date::get_tzdb();
  std::cerr.rdbuf(previous);
  EXPECT_EQ(complaints.str(), "");
  EXPECT_NE(database.locate_zone("Africa/Cairo"), nullptr);
}

}  // namespace
}  // namespace tq_app
