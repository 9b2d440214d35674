#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "tq_core/json/value.hpp"

namespace tq_core::json {

// Member order when a Value is written: as held, or by ascending byte order of the names (for
// peers that want maps, such as the server's event objects). Sorted writing keeps only the last
// member of a name given twice, as a map would.
enum class KeyOrder : std::uint8_t { AsHeld, Sorted };

// Appends compact JSON to one growing string; no document tree is built. The caller writes
// members in the order it wants them; commas and colons are placed here. Writing cannot fail:
// text that is not valid UTF-8 is written with each bad sequence replaced by U+FFFD, and numbers
// that JSON cannot hold (NaN, infinities) are written as null.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(&out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member; the member's value follows with one of the calls below.
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  template <std::integral T>
  requires(!std::same_as<T, bool>) void integer(T v) {
    if constexpr (std::is_signed_v<T>)
      signed_integer(v);
    else
      unsigned_integer(v);
  }
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  // The shortest text that reads back to the same double; always with a fraction or exponent,
  // so that it reads back as a floating-point number and not as an integer.
  void floating(double v);
  void string(std::string_view text);
  void value(const Value& v, KeyOrder order = KeyOrder::AsHeld);

  std::string& out() { return *out_; }

 private:
  void separate();

  std::string* out_;
  bool need_comma_ = false;
};

// Appends `text` as a JSON string: quotation mark and backslash escaped with a backslash;
// U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r; other characters below U+0020 as
// \u00 and two lower-case hexadecimal digits; everything else, slash and non-ASCII included, as
// it is, except that each ill-formed UTF-8 sequence becomes U+FFFD.
void append_string(std::string& out, std::string_view text);

// Appends the shortest round-trip form of a finite double (with ".0" added when it would
// otherwise read as an integer); "null" for NaN and infinities.
void append_double(std::string& out, double v);

// Compact text of a value.
std::string to_text(const Value& v, KeyOrder order = KeyOrder::AsHeld);

}  // namespace tq_core::json
