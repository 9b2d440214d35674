#include "tq_scheduler/schedule.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tq_scheduler {
namespace {

using tq_core::WallDuration;

constexpr auto kMs = [](std::uint64_t ms) { return WallDuration::from_millis(ms); };

TEST(NextDelay, FollowsTheScheduleAndDrawsAJitterOfWholeMilliseconds) {
  struct Case {
    std::string what;
    Schedule schedule;
    std::optional<std::uint64_t> draw;  // what the random source gives; none: it fails
    std::optional<WallDuration> delay;
    int draws;
  };
  const WallDuration ten_s = WallDuration::from_secs(10);
  const WallDuration one_s = WallDuration::from_secs(1);
  const WallDuration one_and_a_half_ms = WallDuration(0, 1'500'000);
  const Case cases[] = {
      {"once", Once{}, 5, std::nullopt, 0},
      {"every", Every{WallDuration::from_secs(5)}, 5, WallDuration::from_secs(5), 0},
      {"no jitter draws nothing", EveryWithJitter{ten_s, {}}, 5, ten_s, 0},
      {"smallest extra", EveryWithJitter{ten_s, one_s}, 0, ten_s, 1},
      {"largest extra", EveryWithJitter{ten_s, one_s}, 1000, ten_s.saturating_add(one_s), 1},
      {"extra wraps at jitter + 1", EveryWithJitter{ten_s, one_s}, 1001, ten_s, 1},
      {"any draw", EveryWithJitter{ten_s, one_s}, UINT64_MAX,
       ten_s.saturating_add(kMs(UINT64_MAX % 1001)), 1},
      {"half a millisecond dropped: 0", EveryWithJitter{ten_s, one_and_a_half_ms}, 2, ten_s, 1},
      {"half a millisecond dropped: 1", EveryWithJitter{ten_s, one_and_a_half_ms}, 3,
       ten_s.saturating_add(kMs(1)), 1},
      {"failed source adds nothing", EveryWithJitter{ten_s, one_s}, std::nullopt, ten_s, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int draws = 0;
    const auto delay = next_delay(c.schedule, [&] {
      ++draws;
      return c.draw;
    });
    EXPECT_EQ(delay, c.delay);
    EXPECT_EQ(draws, c.draws);
  }
}

}  // namespace
}  // namespace tq_scheduler
