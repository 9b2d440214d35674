#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tq_core {

// An elapsed time that is never negative: whole seconds and nanoseconds below one second.
// Additions saturate at the largest value; subtractions stop at zero.
class WallDuration {
 public:
  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;
  // The largest stored value: the largest multiple of 1000 that a signed 64-bit integer holds.
  static constexpr std::int64_t kMaxStorageMillis = 9'223'372'036'854'775'000;

  constexpr WallDuration() = default;
  // `nanos` must be below one second; use from_parts for values that need a carry.
  constexpr WallDuration(std::uint64_t secs, std::uint32_t nanos) : secs_(secs), nanos_(nanos) {}

  static constexpr WallDuration zero() { return {}; }
  static constexpr WallDuration max() { return {UINT64_MAX, kNanosPerSec - 1}; }
  static constexpr WallDuration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr WallDuration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000};
  }
  static constexpr WallDuration from_nanos(std::uint64_t ns) {
    return {ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
  }
  // Seconds plus any number of nanoseconds, the whole seconds of which carry into the seconds;
  // empty when the carry overflows.
  static constexpr std::optional<WallDuration> from_parts(std::uint64_t secs, std::uint64_t nanos) {
    const std::uint64_t carry = nanos / kNanosPerSec;
    if (secs > UINT64_MAX - carry) return std::nullopt;
    return WallDuration(secs + carry, static_cast<std::uint32_t>(nanos % kNanosPerSec));
  }

  constexpr std::uint64_t secs() const { return secs_; }
  constexpr std::uint32_t subsec_nanos() const { return nanos_; }
  constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }
  double as_secs_f64() const { return static_cast<double>(secs_) + nanos_ / 1e9; }
  // Whole milliseconds, saturating at UINT64_MAX.
  constexpr std::uint64_t as_millis_saturating() const {
    if (secs_ > (UINT64_MAX - nanos_ / 1'000'000) / 1000) return UINT64_MAX;
    return secs_ * 1000 + nanos_ / 1'000'000;
  }

  constexpr WallDuration saturating_add(WallDuration o) const {
    std::uint64_t secs = secs_;
    std::uint32_t nanos = nanos_ + o.nanos_;
    if (nanos >= kNanosPerSec) {
      nanos -= kNanosPerSec;
      if (secs == UINT64_MAX) return max();
      ++secs;
    }
    if (secs > UINT64_MAX - o.secs_) return max();
    return {secs + o.secs_, nanos};
  }
  constexpr WallDuration saturating_sub(WallDuration o) const {
    if (*this <= o) return zero();
    std::uint64_t secs = secs_ - o.secs_;
    std::uint32_t nanos = nanos_;
    if (nanos < o.nanos_) {
      --secs;
      nanos += kNanosPerSec;
    }
    return {secs, nanos - o.nanos_};
  }

  // Storage form: whole seconds times 1000, the fraction dropped, clamped to the signed range.
  constexpr std::int64_t to_storage_millis() const {
    if (secs_ > static_cast<std::uint64_t>(kMaxStorageMillis / 1000)) return kMaxStorageMillis;
    return static_cast<std::int64_t>(secs_) * 1000;
  }
  // A negative stored value reads as zero.
  static constexpr WallDuration from_storage_millis(std::int64_t ms) {
    if (ms <= 0) return zero();
    return from_millis(static_cast<std::uint64_t>(ms));
  }

  friend constexpr auto operator<=>(const WallDuration&, const WallDuration&) = default;

 private:
  std::uint64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

// One instant in UTC with nanosecond resolution, over the proleptic Gregorian years -262143
// through 262142 (wider than std::chrono::sys_time<nanoseconds> reaches). A leap second read from
// text (second 60) is kept as second 59 with 10^9 or more nanoseconds, so that it is written back
// as second 60 and sorts between second 59 and the next minute; the arithmetic below counts it as
// part of the next second. The clock never makes one.
class Timestamp {
 public:
  static constexpr std::int64_t kMinUnixSecs = -8'334'601'228'800;  // -262143-01-01T00:00:00Z
  static constexpr std::int64_t kMaxUnixSecs = 8'210'266'876'799;   // 262142-12-31T23:59:59Z

  constexpr Timestamp() = default;

  static constexpr Timestamp unix_epoch() { return {}; }
  // Empty when the instant lies outside the representable years or nanos is not below 10^9.
  static constexpr std::optional<Timestamp> from_unix(std::int64_t secs, std::uint32_t nanos) {
    if (secs < kMinUnixSecs || secs > kMaxUnixSecs || nanos >= WallDuration::kNanosPerSec)
      return std::nullopt;
    Timestamp t;
    t.secs_ = secs;
    t.nanos_ = nanos;
    return t;
  }
  // Never fails: a count outside the representable years gives the Unix epoch.
  static Timestamp from_unix_millis(std::int64_t ms);
  static std::optional<Timestamp> from_unix_nanos(std::int64_t ns) {
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    if (rem < 0) {
      --secs;
      rem += 1'000'000'000;
    }
    return from_unix(secs, static_cast<std::uint32_t>(rem));
  }

  constexpr std::int64_t unix_seconds() const { return secs_; }
  // Below 10^9, except in a leap second (up to 2 * 10^9 - 1).
  constexpr std::uint32_t subsec_nanos() const { return nanos_; }
  constexpr bool is_leap_second() const { return nanos_ >= WallDuration::kNanosPerSec; }
  // Milliseconds since the epoch, the sub-millisecond part dropped towards the past.
  constexpr std::int64_t unix_millis() const { return secs_ * 1000 + nanos_ / 1'000'000; }

  // RFC 3339 in UTC with "Z"; no fraction, or 3, 6 or 9 digits, whichever is exact.
  std::string to_rfc3339() const;
  void append_rfc3339(std::string& out) const;
  // The display form: the same text with the offset written "+00:00" instead of "Z" (the server
  // event's time stamp).
  std::string to_display_string() const;
  // Reads RFC 3339 with any offset (Z, UTC, +hh:mm, +hhmm), T, t or a blank between date and
  // time, any number of fraction digits of which the first nine count, and second 60.
  static std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

  // this - earlier, or zero when earlier is in fact later.
  WallDuration saturating_duration_since(Timestamp earlier) const;
  std::optional<Timestamp> checked_add(WallDuration d) const;
  std::optional<Timestamp> checked_sub(WallDuration d) const;

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  std::int64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

// The source of the current time. One shared clock stamps every record, event and observation.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now() const = 0;
};

// The system's precise wall clock in UTC.
class SystemClock final : public Clock {
 public:
  Timestamp now() const override;
};

// A clock that only moves when told to, for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp start = Timestamp::unix_epoch()) : now_(start) {}
  Timestamp now() const override {
    std::lock_guard guard(lock_);
    return now_;
  }
  void set(Timestamp t) {
    std::lock_guard guard(lock_);
    now_ = t;
  }
  void advance(WallDuration d) {
    std::lock_guard guard(lock_);
    now_ = now_.checked_add(d).value_or(now_);
  }

 private:
  mutable std::mutex lock_;
  Timestamp now_;
};

}  // namespace tq_core
