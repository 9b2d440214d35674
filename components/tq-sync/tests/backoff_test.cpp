#include "tq_sync/backoff.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace tq_sync {
namespace {

using tq_core::WallDuration;

BackoffPolicy fixed_random(WallDuration base, WallDuration max, WallDuration jitter,
                           std::optional<std::uint64_t> r, int* draws = nullptr) {
  return BackoffPolicy(base, max, jitter, [r, draws] {
    if (draws) ++*draws;
    return r;
  });
}

TEST(Backoff, DoublesFromTwiceTheBaseAndCapsWithoutJitter) {
  int draws = 0;
  const auto policy = fixed_random(WallDuration::from_secs(5), WallDuration::from_secs(300),
                                   WallDuration::zero(), 12345, &draws);
  const struct {
    std::uint32_t attempts;
    std::uint64_t delay;
  } cases[] = {{0, 10}, {1, 20}, {2, 40}, {3, 80}, {4, 160}, {5, 300}, {7, 300}, {1000, 300}};
  for (const auto& c : cases) EXPECT_EQ(policy.delay(c.attempts), c.delay) << c.attempts;
  EXPECT_EQ(draws, 0) << "a zero jitter draws no random number";
}

TEST(Backoff, ExponentStopsAtTwenty) {
  const auto policy = fixed_random(WallDuration::from_secs(1), WallDuration::max(),
                                   WallDuration::zero(), std::nullopt);
  EXPECT_EQ(policy.delay(18), std::uint64_t{1} << 19);
  EXPECT_EQ(policy.delay(19), std::uint64_t{1} << 20);
  EXPECT_EQ(policy.delay(30), std::uint64_t{1} << 20);
}

TEST(Backoff, OverflowingProductsSaturate) {
  const WallDuration huge = WallDuration::from_secs(std::uint64_t{1} << 62);
  // The doubled base overflows: the cap applies.
  EXPECT_EQ(
      fixed_random(huge, WallDuration::from_secs(300), WallDuration::zero(), std::nullopt).delay(5),
      300u);
  // No cap to speak of and a jitter on top: the sum stops at the largest value.
  EXPECT_EQ(fixed_random(huge, WallDuration::max(), WallDuration::from_secs(5), 5000).delay(5),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(Backoff, JitterIsDrawnInMillisecondsAndCutToWholeSeconds) {
  const struct {
    WallDuration jitter;
    std::optional<std::uint64_t> random;
    std::uint64_t extra;
  } cases[] = {
      {WallDuration::from_secs(5), 0, 0},
      {WallDuration::from_secs(5), 999, 0},
      {WallDuration::from_secs(5), 1000, 1},
      {WallDuration::from_secs(5), 4999, 4},
      {WallDuration::from_secs(5), 5000, 5},
      {WallDuration::from_secs(5), 5001, 0},  // modulo 5001
      {WallDuration::from_secs(5), std::numeric_limits<std::uint64_t>::max(),
       (std::numeric_limits<std::uint64_t>::max() % 5001) / 1000},
      {WallDuration::from_secs(5), std::nullopt, 0},  // a failing source adds nothing
      {WallDuration::from_millis(1500), 1500, 1},
      {WallDuration::from_millis(1500), 1499, 1},
      {WallDuration::from_millis(1500), 999, 0},
      {WallDuration(1, 999'999), 1000, 1},  // nanoseconds below a millisecond are dropped
      {WallDuration(1, 999'999), 1001, 0},
  };
  for (const auto& c : cases) {
    const auto policy =
        fixed_random(WallDuration::from_secs(5), WallDuration::from_secs(300), c.jitter, c.random);
    EXPECT_EQ(policy.delay(0), 10 + c.extra)
        << "jitter " << c.jitter.secs() << "s+" << c.jitter.subsec_nanos() << "ns, random "
        << c.random.value_or(0);
  }
}

TEST(Backoff, AgentPolicyStaysWithinFiveSecondsAboveTheTable) {
  const auto policy = BackoffPolicy::agent_default();
  const struct {
    std::uint32_t attempts;
    std::uint64_t low;
  } cases[] = {{0, 10}, {4, 160}, {5, 300}, {7, 300}, {19, 300}, {30, 300}, {1000, 300}};
  for (const auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      const auto d = policy.delay(c.attempts);
      EXPECT_GE(d, c.low) << c.attempts;
      EXPECT_LE(d, c.low + 5) << c.attempts;
    }
  }
}

}  // namespace
}  // namespace tq_sync
