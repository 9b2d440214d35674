#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "tq_core/time.hpp"

namespace tq_sync {

// How long a failed outbox entry waits before it is offered again: base × 2^(attempts + 1),
// capped at max, plus a random whole number of seconds drawn in milliseconds up to jitter. Only
// the whole seconds of base and max count. Never fails: overflows saturate, and a random source
// that cannot be read adds nothing.
class BackoffPolicy {
 public:
  // Eight random bytes as one number, or none when the source fails. The agent's source is the
  // operating system's (tq_core::os_random_u64); tests give their own.
  using RandomSource = std::function<std::optional<std::uint64_t>()>;

  BackoffPolicy(tq_core::WallDuration base, tq_core::WallDuration max, tq_core::WallDuration jitter,
                RandomSource random = {});

  // The agent's rule: base 5 s, max 300 s, jitter 5 s.
  static BackoffPolicy agent_default();

  // Whole seconds to wait after `attempts` earlier failed deliveries of one entry. Each call with
  // a non-zero jitter draws a new random number.
  std::uint64_t delay(std::uint32_t attempts) const;

  tq_core::WallDuration base() const { return base_; }
  tq_core::WallDuration max() const { return max_; }
  tq_core::WallDuration jitter() const { return jitter_; }

 private:
  tq_core::WallDuration base_;
  tq_core::WallDuration max_;
  tq_core::WallDuration jitter_;
  RandomSource random_;
};

}  // namespace tq_sync
