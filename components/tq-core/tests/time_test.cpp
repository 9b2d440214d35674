#include "tq_core/time.hpp"

#include <gtest/gtest.h>

#include "tq_core/testing/time.hpp"

namespace tq_core {
namespace {

using testing::at;

// 2026-12-15T03:16:18Z
constexpr std::int64_t kBase = 1'797'304'578;

TEST(Timestamp, WritesTheShortestExactFraction) {
  struct Case {
    std::uint32_t nanos;
    const char* text;
  };
  for (const auto& c :
       {Case{0, "2026-12-15T03:16:18Z"}, Case{250'000'000, "2026-12-15T03:16:18.250Z"},
        Case{1'500'000, "2026-12-15T03:16:18.001500Z"}, Case{100, "2026-12-15T03:16:18.000000100Z"},
        Case{999'999'999, "2026-12-15T03:16:18.999999999Z"}}) {
    const Timestamp t = at(kBase, c.nanos);
    EXPECT_EQ(t.to_rfc3339(), c.text);
    EXPECT_EQ(Timestamp::parse_rfc3339(c.text).value(), t) << c.text;
  }
}

TEST(Timestamp, UnixMillisecondsFloorTowardsThePast) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  for (const auto& c :
       {Case{-1, "1969-12-31T23:59:59.999Z"}, Case{0, "1970-01-01T00:00:00Z"},
        Case{1'797'304'578'250, "2026-12-15T03:16:18.250Z"},
        Case{INT64_MAX, "1970-01-01T00:00:00Z"}, Case{INT64_MIN, "1970-01-01T00:00:00Z"}}) {
    EXPECT_EQ(Timestamp::from_unix_millis(c.ms).to_rfc3339(), c.text) << c.ms;
  }
  EXPECT_EQ(at(kBase, 999'999'999).unix_millis(), kBase * 1000 + 999);
  EXPECT_EQ(at(-1, 999'999'999).unix_millis(), -1);
  EXPECT_EQ(Timestamp::from_unix_millis(-1).unix_millis(), -1);
}

TEST(Timestamp, CoversTheWholeRange) {
  const auto lowest = Timestamp::from_unix(Timestamp::kMinUnixSecs, 0).value();
  const auto highest = Timestamp::from_unix(Timestamp::kMaxUnixSecs, 999'999'999).value();
  EXPECT_EQ(lowest.to_rfc3339(), "-262143-01-01T00:00:00Z");
  EXPECT_EQ(highest.to_rfc3339(), "+262142-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Timestamp::parse_rfc3339(lowest.to_rfc3339()).value(), lowest);
  EXPECT_EQ(Timestamp::parse_rfc3339(highest.to_rfc3339()).value(), highest);
  EXPECT_FALSE(Timestamp::from_unix(Timestamp::kMaxUnixSecs + 1, 0));
  EXPECT_EQ(Timestamp::from_unix_millis(Timestamp::kMinUnixSecs * 1000), lowest);
  EXPECT_EQ(Timestamp::from_unix_millis(Timestamp::kMinUnixSecs * 1000 - 1), Timestamp());
}

TEST(Timestamp, DisplayFormWritesTheOffsetInsteadOfZ) {
  EXPECT_EQ(at(kBase).to_display_string(), "2026-12-15T03:16:18+00:00");
  EXPECT_EQ(at(kBase, 500'000'000).to_display_string(), "2026-12-15T03:16:18.500+00:00");
  EXPECT_EQ(at(kBase, 123'456'789).to_display_string(), "2026-12-15T03:16:18.123456789+00:00");
}

TEST(Timestamp, RelaxedInputsReadToTheCanonicalInstant) {
  struct Case {
    const char* input;
    const char* canonical;
  };
  for (const auto& c : {
           Case{"2026-12-15t03:16:18z", "2026-12-15T03:16:18Z"},
           Case{"2026-12-15 03:16:18Z", "2026-12-15T03:16:18Z"},
           Case{"2026-12-15T03:16:18UTC", "2026-12-15T03:16:18Z"},
           Case{"2026-12-15T03:16:18utc", "2026-12-15T03:16:18Z"},
           Case{"2026-12-15T05:16:18+02:00", "2026-12-15T03:16:18Z"},
           Case{"2026-12-15T05:16:18+0200", "2026-12-15T03:16:18Z"},
           Case{"2026-12-14T23:16:18-04:00", "2026-12-15T03:16:18Z"},
           Case{"2026-12-15T03:16:18.25Z", "2026-12-15T03:16:18.250Z"},
           Case{"2026-12-15T03:16:18.1234567891234Z", "2026-12-15T03:16:18.123456789Z"},
           Case{"2026-12-15T03:16:18.000Z", "2026-12-15T03:16:18Z"},
       }) {
    auto t = Timestamp::parse_rfc3339(c.input);
    ASSERT_TRUE(t) << c.input << ": " << t.error();
    EXPECT_EQ(t->to_rfc3339(), c.canonical) << c.input;
  }
}

TEST(Timestamp, RefusesWhatIsNotADateTimeWithOffset) {
  for (const char* bad : {"", "2026-12-15", "2026-12-15T03:16:18", "2026-12-15T03:16Z",
                          "2026-13-15T03:16:18Z", "2026-02-29T03:16:18Z", "2026-12-15T24:00:00Z",
                          "2026-12-15T03:16:18.Z", "2026-12-15T03:16:18Zx", "26-12-15T03:16:18Z",
                          "2026-12-15X03:16:18Z", "2026-12-15T03:16:18+25:00"}) {
    EXPECT_FALSE(Timestamp::parse_rfc3339(bad)) << bad;
  }
  EXPECT_TRUE(Timestamp::parse_rfc3339("2024-02-29T00:00:00Z"));
}

TEST(Timestamp, LeapSecondReadsAsSecond60AndSortsBetweenItsNeighbours) {
  // 2016-12-31T23:59:59Z, the second before the last leap second.
  constexpr std::int64_t kBefore = 1'483'228'799;
  auto leap = Timestamp::parse_rfc3339("2016-12-31T23:59:60.5Z");
  ASSERT_TRUE(leap) << leap.error();
  EXPECT_TRUE(leap->is_leap_second());
  EXPECT_EQ(leap->to_rfc3339(), "2016-12-31T23:59:60.500Z");
  EXPECT_EQ(Timestamp::parse_rfc3339("2017-01-01T00:59:60.5+01:00").value(), *leap);
  EXPECT_EQ(Timestamp::parse_rfc3339("2016-12-31T23:59:60Z")->to_rfc3339(), "2016-12-31T23:59:60Z");
  EXPECT_LT(at(kBefore, 999'999'999), *leap);
  EXPECT_LT(*leap, at(kBefore + 1));
  EXPECT_FALSE(Timestamp::parse_rfc3339("2016-12-31T23:59:61Z"));

  // Arithmetic counts the leap second as part of the next second.
  EXPECT_EQ(leap->saturating_duration_since(at(kBefore)), WallDuration(1, 500'000'000));
  EXPECT_EQ(at(kBefore + 2).saturating_duration_since(*leap), WallDuration(0, 500'000'000));
  EXPECT_EQ(leap->checked_add(WallDuration(0, 600'000'000)), at(kBefore + 2, 100'000'000));
  EXPECT_EQ(leap->checked_sub(WallDuration(1, 0)), at(kBefore, 500'000'000));
}

TEST(Timestamp, DifferenceIsZeroWhenTheClockWentBack) {
  EXPECT_EQ(at(10, 500).saturating_duration_since(at(8, 700)), WallDuration(1, 999'999'800));
  EXPECT_EQ(at(8).saturating_duration_since(at(10)), WallDuration::zero());
  EXPECT_EQ(at(8, 700).checked_add(WallDuration(1, 999'999'800)), at(10, 500));
  EXPECT_EQ(at(10, 500).checked_sub(WallDuration(1, 999'999'800)), at(8, 700));
  EXPECT_FALSE(at(0).checked_add(WallDuration::max()));
}

TEST(WallDuration, StorageFormKeepsWholeSecondsAndClamps) {
  EXPECT_EQ(WallDuration(95, 750'000'000).to_storage_millis(), 95'000);
  EXPECT_EQ(WallDuration::from_storage_millis(-5), WallDuration::zero());
  EXPECT_EQ(WallDuration::from_storage_millis(1234), WallDuration(1, 234'000'000));
  EXPECT_EQ(WallDuration::max().to_storage_millis(), 9'223'372'036'854'775'000);
  EXPECT_EQ(WallDuration::from_secs(9'223'372'036'854'775).to_storage_millis(),
            9'223'372'036'854'775'000);
  EXPECT_EQ(WallDuration::from_secs(9'223'372'036'854'776).to_storage_millis(),
            9'223'372'036'854'775'000);
}

TEST(WallDuration, ArithmeticSaturatesAndFloorsAtZero) {
  EXPECT_EQ(WallDuration(1, 600'000'000).saturating_add(WallDuration(2, 500'000'000)),
            WallDuration(4, 100'000'000));
  EXPECT_EQ(WallDuration::max().saturating_add(WallDuration(0, 1)), WallDuration::max());
  EXPECT_EQ(WallDuration(UINT64_MAX, 0).saturating_add(WallDuration(0, 999'999'999)),
            WallDuration::max());
  EXPECT_EQ(WallDuration(4 * 60, 0).saturating_sub(WallDuration(10 * 60, 0)), WallDuration::zero());
  EXPECT_EQ(WallDuration(2, 100).saturating_sub(WallDuration(1, 200)),
            WallDuration(0, 999'999'900));
  EXPECT_EQ(WallDuration::from_parts(1, 1'000'000'000), WallDuration(2, 0));
  EXPECT_FALSE(WallDuration::from_parts(UINT64_MAX, 1'000'000'000));
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(at(100));
  EXPECT_EQ(clock.now(), at(100));
  clock.advance(WallDuration(5, 500'000'000));
  EXPECT_EQ(clock.now(), at(105, 500'000'000));
  clock.set(at(1));
  EXPECT_EQ(clock.now(), at(1));
}

TEST(SystemClock, ReadsTheWallClock) {
  const auto now = SystemClock().now();
  EXPECT_GT(now.unix_seconds(), 1'700'000'000);
}

}  // namespace
}  // namespace tq_core
