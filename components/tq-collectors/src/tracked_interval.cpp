#include "tq_collectors/tracked_interval.hpp"

namespace tq_collectors {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

asio::awaitable<bool> TrackedInterval::should_collect() {
  const bool active = co_await inner_->should_collect();
  co_return check(active, clock_->now());
}

bool TrackedInterval::check(bool tracking_active, tq_core::Timestamp now) {
  std::lock_guard guard(lock_);
  if (!tracking_active) {
    last_check_.reset();
    return false;
  }
  const auto previous = std::exchange(last_check_, now);
  std::uint64_t elapsed = kFallbackMs;
  if (previous) {
    if (now < *previous) {
      elapsed = 0;
    } else {
      const std::uint64_t secs = now.saturating_duration_since(*previous).secs();
      elapsed = secs > UINT64_MAX / 1000 ? UINT64_MAX : secs * 1000;
    }
    if (elapsed > kMaxGapMs) elapsed = kFallbackMs;
  }
  accumulated_ms_ = saturating_add(accumulated_ms_, elapsed);
  const std::uint64_t interval = interval_ms_.load(std::memory_order_relaxed);
  if (interval != 0 && accumulated_ms_ >= interval) {
    accumulated_ms_ -= interval;
    return true;
  }
  return false;
}

void TrackedInterval::set_interval_secs(std::uint64_t seconds) {
  interval_ms_.store(seconds > UINT64_MAX / 1000 ? UINT64_MAX : seconds * 1000,
                     std::memory_order_relaxed);
}

}  // namespace tq_collectors
