#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "tq_core/time.hpp"

namespace tq_platform {

// The time that has passed since `moment` on the monotonic clock, which the probes use to measure
// how long the desktop has not answered (a wall clock set back must not shorten it).
inline tq_core::WallDuration elapsed_since(std::chrono::steady_clock::time_point moment) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - moment);
  return tq_core::WallDuration::from_nanos(
      static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)));
}

}  // namespace tq_platform
