#include "tq_scheduler/schedule.hpp"

#include <limits>

namespace tq_scheduler {

std::optional<tq_core::WallDuration> next_delay(const Schedule& schedule,
                                                const RandomSource& random) {
  if (std::holds_alternative<Once>(schedule)) return std::nullopt;
  if (const auto* every = std::get_if<Every>(&schedule)) return every->interval;

  const auto& jittered = std::get<EveryWithJitter>(schedule);
  if (jittered.jitter.is_zero()) return jittered.every;
  const std::optional<std::uint64_t> r = random();
  if (!r) return jittered.every;
  const std::uint64_t jitter_ms = jittered.jitter.as_millis_saturating();
  // Every whole millisecond from 0 to the jitter can occur; a jitter of 2^64 - 1 ms (beyond
  // anything the agent uses) takes the draw as it is.
  const std::uint64_t extra_ms =
      jitter_ms == std::numeric_limits<std::uint64_t>::max() ? *r : *r % (jitter_ms + 1);
  return jittered.every.saturating_add(tq_core::WallDuration::from_millis(extra_ms));
}

}  // namespace tq_scheduler
