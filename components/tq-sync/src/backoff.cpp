#include "tq_sync/backoff.hpp"

#include <algorithm>
#include <limits>

#include "tq_core/random.hpp"

namespace tq_sync {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxExponent = 20;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

// The jitter bound in whole milliseconds, rounded down. Below 2^64 - 1 by construction of the
// policy's values; a larger bound is held at 2^64 - 2 so that the modulus below never wraps.
std::uint64_t jitter_millis(tq_core::WallDuration jitter) {
  const std::uint64_t ms = jitter.as_millis_saturating();
  return std::min(ms, kU64Max - 1);
}

}  // namespace

BackoffPolicy::BackoffPolicy(tq_core::WallDuration base, tq_core::WallDuration max,
                             tq_core::WallDuration jitter, RandomSource random)
    : base_(base), max_(max), jitter_(jitter), random_(std::move(random)) {
  if (!random_) random_ = [] { return tq_core::os_random_u64(); };
}

BackoffPolicy BackoffPolicy::agent_default() {
  return BackoffPolicy(tq_core::WallDuration::from_secs(5), tq_core::WallDuration::from_secs(300),
                       tq_core::WallDuration::from_secs(5));
}

std::uint64_t BackoffPolicy::delay(std::uint32_t attempts) const {
  // attempts + 1 in 32 bits: UINT32_MAX wraps to 0, as the rule's own arithmetic does.
  const std::uint32_t exponent = std::min<std::uint32_t>(attempts + 1u, kMaxExponent);
  const std::uint64_t factor = std::uint64_t{1} << exponent;
  const std::uint64_t base = base_.secs();
  const std::uint64_t raw = base > kU64Max / factor ? kU64Max : base * factor;
  const std::uint64_t capped = std::min(max_.secs(), raw);

  std::uint64_t extra = 0;
  const std::uint64_t bound = jitter_millis(jitter_);
  if (!jitter_.is_zero()) {
    if (auto r = random_()) extra = (*r % (bound + 1)) / 1000;
  }
  return saturating_add(capped, extra);
}

}  // namespace tq_sync
