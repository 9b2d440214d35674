#pragma once

// JSON forms of the core value types, for every record that holds them:
// - Uuid and the typed ids: the 36-character lower-case hyphenated text; any form that
//   parse_uuid_text accepts is read ("a formatted UUID string"), any other text fails with
//   "UUID parsing failed: " and the parser's detail.
// - Timestamp: RFC 3339 in UTC with "Z"; any offset is read and converted, second 60 is a leap
//   second ("an RFC 3339 formatted date and time string").
// - WallDuration: {"secs":u64,"nanos":u32}; read in either order or as [secs, nanos]; any other
//   member is refused; nanoseconds of a second or more carry into the seconds, and a carry that
//   overflows fails with "overflow deserializing Duration".

#include "tq_core/ids.hpp"
#include "tq_core/json/record.hpp"
#include "tq_core/time.hpp"
#include "tq_core/uuid.hpp"

namespace tq_core::json {

template <>
struct Codec<Uuid> {
  static ReadResult<Uuid> read(Source& s);
  static void write(Writer& w, const Uuid& v);
};

template <typename Tag>
struct Codec<TypedId<Tag>> {
  static ReadResult<TypedId<Tag>> read(Source& s) {
    auto u = Codec<Uuid>::read(s);
    if (!u) return std::unexpected(std::move(u.error()));
    return TypedId<Tag>(*u);
  }
  static void write(Writer& w, const TypedId<Tag>& v) { Codec<Uuid>::write(w, v.uuid()); }
};

template <>
struct Codec<Timestamp> {
  static ReadResult<Timestamp> read(Source& s);
  static void write(Writer& w, const Timestamp& v);
};

template <>
struct Codec<WallDuration> {
  static ReadResult<WallDuration> read(Source& s);
  static void write(Writer& w, const WallDuration& v);
};

}  // namespace tq_core::json
