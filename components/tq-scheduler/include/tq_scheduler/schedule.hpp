#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "tq_core/time.hpp"

namespace tq_scheduler {

// When a job runs again, asked after each of its runs.
struct Once {  // never again
  friend bool operator==(const Once&, const Once&) = default;
};
struct Every {  // after waiting exactly `interval`
  tq_core::WallDuration interval;
  friend bool operator==(const Every&, const Every&) = default;
};
struct EveryWithJitter {  // after waiting `every` plus a random extra of 0 to `jitter`
  tq_core::WallDuration every;
  tq_core::WallDuration jitter;
  friend bool operator==(const EveryWithJitter&, const EveryWithJitter&) = default;
};
using Schedule = std::variant<Once, Every, EveryWithJitter>;

// Eight random bytes as one number, or none when the source fails.
using RandomSource = std::function<std::optional<std::uint64_t>()>;

// The wait before the next run, or none for Once. The jitter's extra is a whole number of
// milliseconds from 0 to the jitter's whole milliseconds inclusive (the sub-millisecond rest is
// dropped), drawn from `random` only when the jitter is not zero; a failed draw adds nothing.
std::optional<tq_core::WallDuration> next_delay(const Schedule& schedule,
                                                const RandomSource& random);

}  // namespace tq_scheduler
