#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "tq_core/time.hpp"

namespace tq_app {

// Today's deducted seconds as the company's server last reported them, together with the local
// day they were reported for: a figure fetched before midnight says nothing about the new day.
// One writer (the day-deductions task); readers hold the lock only for a copy.
class DeductedSeconds {
 public:
  // `day_start`: the start of the local day the figure was fetched in; none when that day is
  // unknown (no time zone), and then the figure counts for no day.
  void store(std::optional<tq_core::Timestamp> day_start, std::uint64_t seconds) {
    std::lock_guard guard(lock_);
    day_start_ = day_start;
    seconds_ = seconds;
  }

  // The figure when it was fetched in the local day that starts at `day_start`, else 0.
  std::uint64_t for_day(tq_core::Timestamp day_start) const {
    std::lock_guard guard(lock_);
    return day_start_ == day_start ? seconds_ : 0;
  }

 private:
  mutable std::mutex lock_;
  std::optional<tq_core::Timestamp> day_start_;
  std::uint64_t seconds_ = 0;
};

}  // namespace tq_app
