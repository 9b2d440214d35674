#include "tq_core/json/record.hpp"

#include <fmt/format.h>

namespace tq_core::json {

namespace {

// Takes the next value as a number, or explains what it is instead.
ReadResult<Value> number(Source& s, std::string_view expected) {
  auto kind = s.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::Number) return std::unexpected(s.invalid_type(expected));
  return s.read_scalar();
}

}  // namespace

ReadResult<std::uint64_t> read_unsigned(Source& s, std::uint64_t max, std::string_view expected) {
  auto v = number(s, expected);
  if (!v) return std::unexpected(std::move(v.error()));
  if (const auto* u = v->as_unsigned()) {
    if (*u <= max) return *u;
    return std::unexpected(s.at_current(ReadError::invalid_value(s.describe(*v), expected)));
  }
  if (v->as_signed())
    return std::unexpected(s.at_current(ReadError::invalid_value(s.describe(*v), expected)));
  return std::unexpected(s.at_current(ReadError::invalid_type(s.describe(*v), expected)));
}

ReadResult<std::int64_t> read_signed(Source& s, std::int64_t min, std::int64_t max,
                                     std::string_view expected) {
  auto v = number(s, expected);
  if (!v) return std::unexpected(std::move(v.error()));
  if (const auto* u = v->as_unsigned()) {
    if (*u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(*u);
    return std::unexpected(s.at_current(ReadError::invalid_value(s.describe(*v), expected)));
  }
  if (const auto* i = v->as_signed()) {
    if (*i >= min) return *i;
    return std::unexpected(s.at_current(ReadError::invalid_value(s.describe(*v), expected)));
  }
  return std::unexpected(s.at_current(ReadError::invalid_type(s.describe(*v), expected)));
}

ReadResult<double> read_double(Source& s, std::string_view expected) {
  auto v = number(s, expected);
  if (!v) return std::unexpected(std::move(v.error()));
  if (const auto* u = v->as_unsigned()) return static_cast<double>(*u);
  if (const auto* i = v->as_signed()) return static_cast<double>(*i);
  return *v->as_double();
}

ReadResult<bool> read_bool(Source& s, std::string_view expected) {
  auto kind = s.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::Bool) return std::unexpected(s.invalid_type(expected));
  auto v = s.read_scalar();
  if (!v) return std::unexpected(std::move(v.error()));
  return *v->as_bool();
}

ReadResult<std::string> read_string(Source& s, std::string_view expected) {
  auto kind = s.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::String) return std::unexpected(s.invalid_type(expected));
  auto v = s.read_scalar();
  if (!v) return std::unexpected(std::move(v.error()));
  return std::move(std::get<std::string>(v->variant()));
}

// ---- Records -------------------------------------------------------------------------------

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::size_t find_field(const RecordSpec& spec, std::string_view name) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    if (spec.fields[i].name == name) return i;
  return kNone;
}

std::string length_text(const RecordSpec& spec) {
  if (!spec.length_expecting.empty()) return std::string(spec.length_expecting);
  const std::size_t n = spec.fields.size();
  return fmt::format("{} with {} element{}", spec.expecting, n, n == 1 ? "" : "s");
}

ReadResult<void> read_object(Source& s, const RecordSpec& spec, void* record) {
  if (auto e = s.enter_object(); !e) return e;
  std::uint64_t seen = 0;
  for (;;) {
    auto key = s.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const std::size_t i = find_field(spec, **key);
    if (i == kNone) {
      if (spec.deny_unknown) {
        std::vector<std::string_view> names;
        for (const auto& f : spec.fields) names.push_back(f.name);
        return std::unexpected(s.at_key(ReadError::unknown_field(**key, names)));
      }
      if (auto e = s.skip(); !e) return e;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) return std::unexpected(s.at_key(ReadError::duplicate_field(**key)));
    seen |= bit;
    if (auto r = spec.fields[i].read(s, record); !r)
      return std::unexpected(s.leave(std::move(r.error())));
  }
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (seen & (std::uint64_t{1} << i)) continue;
    if (spec.fields[i].presence == Presence::Required)
      return std::unexpected(s.at_current(ReadError::missing_field(spec.fields[i].name)));
  }
  return {};
}

ReadResult<void> read_positional(Source& s, const RecordSpec& spec, void* record) {
  if (auto e = s.enter_array(); !e) return e;
  bool closed = false;
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (!closed) {
      auto more = s.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      closed = !*more;
    }
    if (closed) {
      if (spec.fields[i].presence == Presence::Default) continue;
      return std::unexpected(s.at_current(ReadError::invalid_length(i, length_text(spec))));
    }
    if (auto r = spec.fields[i].read(s, record); !r)
      return std::unexpected(s.leave(std::move(r.error())));
  }
  if (closed) return {};
  return s.finish_array();
}

}  // namespace

ReadResult<void> read_record(Source& s, const RecordSpec& spec, void* record) {
  auto kind = s.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == Kind::Object) return read_object(s, spec, record);
  if (*kind == Kind::Array) return read_positional(s, spec, record);
  return std::unexpected(s.invalid_type(spec.expecting));
}

void write_members(Writer& w, const RecordSpec& spec, const void* record) {
  for (const auto& f : spec.fields) {
    w.key(f.name);
    f.write(w, record);
  }
}

void write_record(Writer& w, const RecordSpec& spec, const void* record) {
  w.begin_object();
  write_members(w, spec, record);
  w.end_object();
}

// ---- Tagged unions -------------------------------------------------------------------------

ReadResult<std::size_t> read_tag(Source& s, const UnionSpec& spec) {
  static constexpr std::string_view kExpected = "variant identifier";
  auto kind = s.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == Kind::String) {
    auto v = s.read_scalar();
    if (!v) return std::unexpected(std::move(v.error()));
    const auto& name = *v->as_string();
    for (std::size_t i = 0; i < spec.tags.size(); ++i)
      if (spec.tags[i] == name) return i;
    return std::unexpected(s.at_current(ReadError::unknown_variant(name, spec.tags)));
  }
  // A parsed value may name the alternative by its index; text never does.
  if (*kind == Kind::Number && !s.is_text()) {
    auto v = s.read_scalar();
    if (!v) return std::unexpected(std::move(v.error()));
    if (const auto* u = v->as_unsigned()) {
      if (*u < spec.tags.size()) return static_cast<std::size_t>(*u);
      return std::unexpected(ReadError::invalid_value(
          s.describe(*v), fmt::format("variant index 0 <= i < {}", spec.tags.size())));
    }
    return std::unexpected(ReadError::invalid_type(s.describe(*v), kExpected));
  }
  return std::unexpected(s.invalid_type(kExpected));
}

ReadResult<void> read_union(Source& s, const UnionSpec& spec, void* variant) {
  auto kind = s.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  std::optional<std::size_t> tag;
  Value rest;
  if (*kind == Kind::Object) {
    if (auto e = s.enter_object(); !e) return e;
    Object members;
    for (;;) {
      auto key = s.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (**key == spec.tag_key) {
        if (tag) return std::unexpected(s.at_key(ReadError::duplicate_field(spec.tag_key)));
        auto t = read_tag(s, spec);
        if (!t) return std::unexpected(s.leave(std::move(t.error())));
        tag = *t;
        continue;
      }
      auto v = s.capture();
      if (!v) return std::unexpected(std::move(v.error()));
      members.emplace_back(std::move(**key), std::move(*v));
    }
    if (!tag) return std::unexpected(s.at_current(ReadError::missing_field(spec.tag_key)));
    rest = Value(std::move(members));
  } else if (*kind == Kind::Array) {
    if (auto e = s.enter_array(); !e) return e;
    auto more = s.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(s.at_current(ReadError::missing_field(spec.tag_key)));
    auto t = read_tag(s, spec);
    if (!t) return std::unexpected(s.leave(std::move(t.error())));
    tag = *t;
    Array elements;
    for (;;) {
      auto next = s.next_element();
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) break;
      auto v = s.capture();
      if (!v) return std::unexpected(std::move(v.error()));
      elements.push_back(std::move(*v));
    }
    rest = Value(std::move(elements));
  } else {
    return std::unexpected(s.invalid_type(spec.expecting));
  }
  // The members are read only now that the alternative is known; their errors carry no position
  // of their own (the caller's text reader, if any, adds its own on the way out).
  const Alternative& alt = spec.alternatives[*tag];
  ValueReader members(std::move(rest));
  members.set_found_style(s.found_style());
  return read_record(members, alt.record, alt.emplace(variant));
}

void write_union(Writer& w, const UnionSpec& spec, std::size_t index, const void* alternative) {
  w.begin_object();
  w.key(spec.tag_key);
  w.string(spec.tags[index]);
  write_members(w, spec.alternatives[index].record, alternative);
  w.end_object();
}

// ---- Enumerations of names -----------------------------------------------------------------

ReadResult<std::size_t> read_unit_variant(Source& s, std::span<const std::string_view> names) {
  auto kind = s.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  const auto find = [&](const std::string& name) -> ReadResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(s.at_current(ReadError::unknown_variant(name, names)));
  };
  if (*kind == Kind::String) {
    auto v = s.read_scalar();
    if (!v) return std::unexpected(std::move(v.error()));
    return find(*v->as_string());
  }
  if (*kind == Kind::Object) {
    auto v = s.capture();
    if (!v) return std::unexpected(std::move(v.error()));
    const Object& members = *v->as_object();
    if (members.size() != 1)
      return std::unexpected(
          s.at_current(ReadError::invalid_value("map", "map with a single key")));
    auto i = find(members[0].first);
    if (!i) return i;
    const Value& unit = members[0].second;
    const bool empty_map = unit.is_object() && unit.as_object()->empty();
    if (!unit.is_null() && !empty_map)
      return std::unexpected(s.at_current(ReadError::invalid_type(s.describe(unit), "unit")));
    return i;
  }
  return std::unexpected(s.invalid_type("string or map"));
}

}  // namespace tq_core::json
