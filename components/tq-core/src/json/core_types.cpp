#include "tq_core/json/core_types.hpp"

namespace tq_core::json {

namespace {

// The two members as they stand in the text, before the carry.
struct DurationParts {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

}  // namespace

template <>
struct Describe<DurationParts> {
  static constexpr std::string_view expecting = "struct Duration";
  static constexpr std::string_view length_expecting = "struct Duration";
  static constexpr bool deny_unknown = true;
  static constexpr std::array fields = {field<&DurationParts::secs>("secs"),
                                        field<&DurationParts::nanos>("nanos")};
};

ReadResult<Uuid> Codec<Uuid>::read(Source& s) {
  auto text = read_string(s, "a formatted UUID string");
  if (!text) return std::unexpected(std::move(text.error()));
  auto id = parse_uuid_text(*text);
  if (!id) return std::unexpected(s.at_current(ReadError("UUID parsing failed: " + id.error())));
  return *id;
}

void Codec<Uuid>::write(Writer& w, const Uuid& v) {
  // Hex digits and hyphens need no escaping.
  std::string text;
  text.reserve(36);
  append_uuid_hyphenated(text, v);
  w.string(text);
}

ReadResult<Timestamp> Codec<Timestamp>::read(Source& s) {
  auto text = read_string(s, "an RFC 3339 formatted date and time string");
  if (!text) return std::unexpected(std::move(text.error()));
  auto t = Timestamp::parse_rfc3339(*text);
  if (!t) return std::unexpected(s.at_current(ReadError(std::move(t.error()))));
  return *t;
}

void Codec<Timestamp>::write(Writer& w, const Timestamp& v) {
  std::string text;
  v.append_rfc3339(text);
  w.string(text);
}

ReadResult<WallDuration> Codec<WallDuration>::read(Source& s) {
  auto parts = Codec<DurationParts>::read(s);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto d = WallDuration::from_parts(parts->secs, parts->nanos);
  if (!d) return std::unexpected(s.at_current(ReadError("overflow deserializing Duration")));
  return *d;
}

void Codec<WallDuration>::write(Writer& w, const WallDuration& v) {
  w.begin_object();
  w.key("secs");
  w.unsigned_integer(v.secs());
  w.key("nanos");
  w.unsigned_integer(v.subsec_nanos());
  w.end_object();
}

}  // namespace tq_core::json
