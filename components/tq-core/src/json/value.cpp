#include "tq_core/json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "tq_core/diag.hpp"
#include "tq_core/json/writer.hpp"

namespace tq_core::json {

Kind Value::kind() const {
  switch (v_.index()) {
    case 0:
      return Kind::Null;
    case 1:
      return Kind::Bool;
    case 2:
    case 3:
    case 4:
      return Kind::Number;
    case 5:
      return Kind::String;
    case 6:
      return Kind::Array;
    default:
      return Kind::Object;
  }
}

const Value* Value::find(std::string_view name) const {
  if (const auto* o = as_object())
    for (const auto& [k, v] : *o)
      if (k == name) return &v;
  return nullptr;
}

namespace {

// The shortest digits of `d` that read back: the sign, the digits d1 d2 d3 ... and the
// exponent kk of the value 0.d1d2d3... x 10^kk. Finite values only.
struct Digits {
  bool negative = false;
  std::string digits;
  int kk = 0;
};

Digits shortest_digits(double d) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = sci.find('e');
  Digits out;
  for (char c : sci.substr(0, e)) {
    if (c == '-')
      out.negative = true;
    else if (c != '.')
      out.digits += c;
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  out.kk = exponent + 1;
  return out;
}

std::string non_finite(double d) {
  if (d != d) return "NaN";
  return d > 0 ? "inf" : "-inf";
}

// Floating-point values are shown in plain decimal with the shortest digits that read back,
// and at least one fraction digit, so that a whole number still reads as floating point
// ("50.0", "100000000000000000000.0", "0.00000015").
std::string float_text(double d) {
  if (!std::isfinite(d)) return non_finite(d);
  const Digits v = shortest_digits(d);
  std::string out = v.negative ? "-" : "";
  const int int_digits = v.kk;
  if (int_digits <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-int_digits), '0');
    out += v.digits;
  } else if (static_cast<std::size_t>(int_digits) >= v.digits.size()) {
    out += v.digits;
    out.append(static_cast<std::size_t>(int_digits) - v.digits.size(), '0');
    out += ".0";
  } else {
    out += v.digits.substr(0, static_cast<std::size_t>(int_digits));
    out += '.';
    out += v.digits.substr(static_cast<std::size_t>(int_digits));
  }
  return out;
}

// The same digits laid out as the replies' texts show them: plain up to 16 integer digits
// ("5.0", "1.5", "1000000000000000.0") and down to four leading zeros ("0.00001"), otherwise
// with an exponent ("1e20", "1.5e-7", "1.8446744073709552e19").
std::string shortest_float_text(double d) {
  if (!std::isfinite(d)) return non_finite(d);
  const Digits v = shortest_digits(d);
  std::string out = v.negative ? "-" : "";
  const int length = static_cast<int>(v.digits.size());
  const int kk = v.kk;
  if (kk >= length && kk <= 16) {
    out += v.digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += v.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += v.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += v.digits;
  } else {
    out += v.digits[0];
    if (length > 1) {
      out += '.';
      out += v.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string describe(const Value& value, FoundStyle style) {
  return std::visit(
      [style](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return style == FoundStyle::Replies ? "null" : "unit value";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "boolean `true`" : "boolean `false`";
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          return "integer `" + std::to_string(v) + "`";
        } else if constexpr (std::is_same_v<T, double>) {
          return "floating point `" +
                 (style == FoundStyle::Replies ? shortest_float_text(v) : float_text(v)) + "`";
        } else if constexpr (std::is_same_v<T, std::string>) {
          diag::Formatter f;
          f.quoted(v);
          return "string " + f.take();
        } else if constexpr (std::is_same_v<T, Array>) {
          return "sequence";
        } else {
          return "map";
        }
      },
      value.variant());
}

void sort_objects(Value& value) {
  if (auto* a = value.as_array()) {
    for (auto& e : *a) sort_objects(e);
    return;
  }
  auto* o = value.as_object();
  if (!o) return;
  for (auto& [k, v] : *o) sort_objects(v);
  std::stable_sort(o->begin(), o->end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of equal names the last one given wins: keep the last of each run.
  Object unique;
  unique.reserve(o->size());
  for (std::size_t i = 0; i < o->size(); ++i) {
    if (i + 1 < o->size() && (*o)[i + 1].first == (*o)[i].first) continue;
    unique.push_back(std::move((*o)[i]));
  }
  *o = std::move(unique);
}

}  // namespace tq_core::json
