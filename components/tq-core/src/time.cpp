#include "tq_core/time.hpp"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>
#include <time.h>

namespace tq_core {

// Howard Hinnant's days_from_civil / civil_from_days over 64-bit years.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// A small cursor over the text being read; every failure names what went wrong like the other
// readers of the system do.
struct Cursor {
  std::string_view s;
  std::size_t pos = 0;

  bool at_end() const { return pos >= s.size(); }
  char peek() const { return at_end() ? '\0' : s[pos]; }

  // Exactly n decimal digits.
  std::optional<unsigned> digits(std::size_t n) {
    if (s.size() - pos < n) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos += n;
    return v;
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos;
    return true;
  }
};

std::string premature() {
  return "premature end of input";
}
std::string invalid() {
  return "input contains invalid characters";
}
std::string out_of_range() {
  return "input is out of range";
}

}  // namespace

Timestamp Timestamp::from_unix_millis(std::int64_t ms) {
  const std::int64_t secs = floor_div(ms, 1000);
  std::int64_t rem_ms = ms % 1000;
  if (rem_ms < 0) rem_ms += 1000;
  auto t = from_unix(secs, static_cast<std::uint32_t>(rem_ms) * 1'000'000);
  return t.value_or(unix_epoch());
}

void Timestamp::append_rfc3339(std::string& out) const {
  const std::int64_t days = floor_div(secs_, 86400);
  const std::int64_t sod = secs_ - days * 86400;
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  const auto hh = static_cast<unsigned>(sod / 3600);
  const auto mm = static_cast<unsigned>(sod / 60 % 60);
  const bool leap = is_leap_second();
  const auto ss = static_cast<unsigned>(sod % 60) + (leap ? 1 : 0);
  const std::uint32_t nanos = leap ? nanos_ - WallDuration::kNanosPerSec : nanos_;

  char buf[64];
  char* p = buf;
  if (year >= 0 && year <= 9999)
    p = fmt::format_to(p, "{:04}", year);
  else if (year < 0)
    p = fmt::format_to(p, "-{:04}", -year);
  else
    p = fmt::format_to(p, "+{:04}", year);
  p = fmt::format_to(p, "-{:02}-{:02}T{:02}:{:02}:{:02}", month, day, hh, mm, ss);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      p = fmt::format_to(p, ".{:03}", nanos / 1'000'000);
    else if (nanos % 1000 == 0)
      p = fmt::format_to(p, ".{:06}", nanos / 1000);
    else
      p = fmt::format_to(p, ".{:09}", nanos);
  }
  *p++ = 'Z';
  out.append(buf, static_cast<std::size_t>(p - buf));
}

std::string Timestamp::to_rfc3339() const {
  std::string out;
  append_rfc3339(out);
  return out;
}

std::string Timestamp::to_display_string() const {
  std::string out;
  append_rfc3339(out);
  out.pop_back();  // the "Z"
  out += "+00:00";
  return out;
}

std::expected<Timestamp, std::string> Timestamp::parse_rfc3339(std::string_view text) {
  Cursor c{text};
  auto need = [&](std::optional<unsigned> v) -> std::expected<unsigned, std::string> {
    if (v) return *v;
    return std::unexpected(c.at_end() ? premature() : invalid());
  };

  // Date: a four-digit year, or a signed year of four or more digits as the writer gives for
  // years outside 0 to 9999.
  std::int64_t year;
  if (c.peek() == '+' || c.peek() == '-') {
    const bool negative = c.peek() == '-';
    ++c.pos;
    std::int64_t v = 0;
    std::size_t n = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9' && n < 7) {
      v = v * 10 + (c.peek() - '0');
      ++c.pos;
      ++n;
    }
    if (n < 4) return std::unexpected(c.at_end() ? premature() : invalid());
    year = negative ? -v : v;
  } else {
    auto y = need(c.digits(4));
    if (!y) return std::unexpected(y.error());
    year = *y;
  }
  if (!c.eat('-')) return std::unexpected(c.at_end() ? premature() : invalid());
  auto month = need(c.digits(2));
  if (!month) return std::unexpected(month.error());
  if (!c.eat('-')) return std::unexpected(c.at_end() ? premature() : invalid());
  auto day = need(c.digits(2));
  if (!day) return std::unexpected(day.error());

  if (c.at_end()) return std::unexpected(premature());
  const char sep = c.peek();
  if (sep != 'T' && sep != 't' && sep != ' ') return std::unexpected(invalid());
  ++c.pos;

  auto hour = need(c.digits(2));
  if (!hour) return std::unexpected(hour.error());
  if (!c.eat(':')) return std::unexpected(c.at_end() ? premature() : invalid());
  auto minute = need(c.digits(2));
  if (!minute) return std::unexpected(minute.error());
  if (!c.eat(':')) return std::unexpected(c.at_end() ? premature() : invalid());
  auto second = need(c.digits(2));
  if (!second) return std::unexpected(second.error());

  std::uint32_t nanos = 0;
  if (c.eat('.')) {
    std::size_t n = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(c.peek() - '0');
      ++n;
      ++c.pos;
    }
    if (n == 0) return std::unexpected(c.at_end() ? premature() : invalid());
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }

  // Offset.
  std::int64_t offset_secs = 0;
  if (c.at_end()) return std::unexpected(premature());
  const char o = c.peek();
  if (o == 'Z' || o == 'z') {
    ++c.pos;
  } else if (text.size() - c.pos >= 3 && (text[c.pos] | 0x20) == 'u' &&
             (text[c.pos + 1] | 0x20) == 't' && (text[c.pos + 2] | 0x20) == 'c') {
    c.pos += 3;
  } else if (o == '+' || o == '-') {
    ++c.pos;
    auto oh = need(c.digits(2));
    if (!oh) return std::unexpected(oh.error());
    c.eat(':');
    auto om = need(c.digits(2));
    if (!om) return std::unexpected(om.error());
    if (*oh > 23 || *om > 59) return std::unexpected(out_of_range());
    offset_secs = (static_cast<std::int64_t>(*oh) * 3600 + *om * 60) * (o == '-' ? -1 : 1);
  } else {
    return std::unexpected(invalid());
  }
  if (!c.at_end()) return std::unexpected(std::string("trailing input"));

  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60)
    return std::unexpected(out_of_range());

  // Second 60 is held as second 59 with one more second of nanoseconds.
  const bool leap = *second == 60;
  const std::int64_t secs = days_from_civil(year, *month, *day) * 86400 +
                            static_cast<std::int64_t>(*hour) * 3600 + *minute * 60 + *second -
                            (leap ? 1 : 0) - offset_secs;
  auto t = from_unix(secs, nanos);
  if (!t) return std::unexpected(out_of_range());
  if (leap) t->nanos_ += WallDuration::kNanosPerSec;
  return *t;
}

WallDuration Timestamp::saturating_duration_since(Timestamp earlier) const {
  if (*this <= earlier) return WallDuration::zero();
  std::int64_t secs = secs_ - earlier.secs_;
  std::int64_t nanos = static_cast<std::int64_t>(nanos_) - earlier.nanos_;
  // Either side may be a leap second, so the difference of the nanoseconds spans two seconds.
  secs += floor_div(nanos, WallDuration::kNanosPerSec);
  nanos -= floor_div(nanos, WallDuration::kNanosPerSec) * WallDuration::kNanosPerSec;
  if (secs < 0) return WallDuration::zero();
  return {static_cast<std::uint64_t>(secs), static_cast<std::uint32_t>(nanos)};
}

std::optional<Timestamp> Timestamp::checked_add(WallDuration d) const {
  if (d.secs() > static_cast<std::uint64_t>(kMaxUnixSecs - kMinUnixSecs)) return std::nullopt;
  std::int64_t secs = secs_ + static_cast<std::int64_t>(d.secs());
  std::uint32_t nanos = nanos_ + d.subsec_nanos();
  while (nanos >= WallDuration::kNanosPerSec) {
    nanos -= WallDuration::kNanosPerSec;
    ++secs;
  }
  return from_unix(secs, nanos);
}

std::optional<Timestamp> Timestamp::checked_sub(WallDuration d) const {
  if (d.secs() > static_cast<std::uint64_t>(kMaxUnixSecs - kMinUnixSecs)) return std::nullopt;
  std::int64_t secs = secs_ - static_cast<std::int64_t>(d.secs());
  std::int64_t nanos = static_cast<std::int64_t>(nanos_) - d.subsec_nanos();
  secs += floor_div(nanos, WallDuration::kNanosPerSec);
  nanos -= floor_div(nanos, WallDuration::kNanosPerSec) * WallDuration::kNanosPerSec;
  return from_unix(secs, static_cast<std::uint32_t>(nanos));
}

Timestamp SystemClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A clock before 1970 is not supported; it reads as the epoch.
  return Timestamp::from_unix(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec))
      .value_or(Timestamp::unix_epoch());
}

}  // namespace tq_core
