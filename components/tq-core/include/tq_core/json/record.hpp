#pragma once

// Reading and writing typed values through one description per type.
//
// Every type that travels as JSON has a Codec<T> with
//   static ReadResult<T> read(Source&);        // from text or from a parsed Value
//   static void write(Writer&, const T&);      // compact, members in declared order
// Codecs exist for bool, the integer types (exact ranges, "u8" ... "i64"), double, std::string,
// json::Value, std::optional<T> (null when absent) and std::vector<T>; tq_core/json/core_types.hpp
// adds Uuid, the typed ids, Timestamp and WallDuration.
//
// Records are described, not hand-read: specialise Describe<R> with the expected text and a table
// of fields, and Codec<R> follows.
//
//   template <>
//   struct tq_core::json::Describe<ProjectSummary> {
//     static constexpr std::string_view expecting = "struct ProjectSummary";
//     static constexpr std::array fields = {
//         json::field<&ProjectSummary::id>("id"),
//         json::field<&ProjectSummary::name>("name"),
//         json::field<&ProjectSummary::tasks>("tasks")};
//   };
//
// The table drives both reading modes: members in any order, unknown members skipped (or refused
// with "unknown field" when `static constexpr bool deny_unknown = true;`), a member given twice
// refused ("duplicate field"), the first missing member in declared order reported ("missing
// field"), std::optional members absent when missing or null (Presence::Optional), members with
// Presence::Default left at the record's default when missing. The positional form, an array of
// the values in declared order, is read too: too few values fail with "invalid length {n},
// expected <expecting> with N elements" (or `length_expecting` when the description has one);
// too many with "trailing characters" in text and "invalid length {n}, expected N elements in
// sequence" in a parsed value.
//
// Internally tagged unions are std::variant types whose alternatives are records (empty
// structs need no description). An alternative with an `expecting` of its own is a variant that
// holds that record, and its texts name the record instead of the variant. Describe<V> gives `name`
// (for "internally tagged enum {name}" and "struct variant {name}::{variant}"), `tag` (the tag
// member, such as "type"), `tags` (the tag values in alternative order) and optionally `variants`
// (the names used in the expected texts when they differ from the tags). The tag may stand anywhere
// in the object; the other members are set aside as parsed values until the object closes and then
// read by the chosen alternative's description. In the positional form the tag comes first. In text
// the tag must be a string; in a parsed value it may also be the alternative's index.
//
// Enumerations of bare names specialise Describe<E> with `names`; they read "name" or a map with
// that one name as key and null or {} as value, and write the name.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tq_core/json/error.hpp"
#include "tq_core/json/source.hpp"
#include "tq_core/json/value.hpp"
#include "tq_core/json/writer.hpp"

namespace tq_core::json {

template <typename T>
struct Codec;

// Specialised per described type (see above); empty for every other type.
template <typename T>
struct Describe {};

// ---- Scalars -------------------------------------------------------------------------------

// An integer within [0, max]; a larger or negative integer is an invalid value, any other value
// an invalid type, both with `expected`.
ReadResult<std::uint64_t> read_unsigned(Source& s, std::uint64_t max, std::string_view expected);
ReadResult<std::int64_t> read_signed(Source& s, std::int64_t min, std::int64_t max,
                                     std::string_view expected);
ReadResult<bool> read_bool(Source& s, std::string_view expected = "a boolean");
ReadResult<std::string> read_string(Source& s, std::string_view expected = "a string");
// Any number.
ReadResult<double> read_double(Source& s, std::string_view expected = "f64");

template <>
struct Codec<bool> {
  static ReadResult<bool> read(Source& s) { return read_bool(s); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
  static ReadResult<std::string> read(Source& s) { return read_string(s); }
  static void write(Writer& w, std::string_view v) { w.string(v); }
};

template <>
struct Codec<double> {
  static ReadResult<double> read(Source& s) { return read_double(s); }
  static void write(Writer& w, double v) { w.floating(v); }
};

template <>
struct Codec<Value> {
  static ReadResult<Value> read(Source& s) { return s.capture(); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
  static constexpr std::string_view expected() {
    constexpr std::array<std::string_view, 4> u = {"u8", "u16", "u32", "u64"};
    constexpr std::array<std::string_view, 4> i = {"i8", "i16", "i32", "i64"};
    constexpr std::size_t k = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return std::is_signed_v<T> ? i[k] : u[k];
  }
  static ReadResult<T> read(Source& s) {
    if constexpr (std::is_signed_v<T>) {
      auto v =
          read_signed(s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected());
      if (!v) return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    } else {
      auto v = read_unsigned(s, std::numeric_limits<T>::max(), expected());
      if (!v) return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    }
  }
  static void write(Writer& w, T v) { w.integer(v); }
};

template <typename T>
struct Codec<std::optional<T>> {
  static ReadResult<std::optional<T>> read(Source& s) {
    auto kind = s.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == Kind::Null) {
      auto taken = s.read_scalar();
      if (!taken) return std::unexpected(std::move(taken.error()));
      return std::optional<T>();
    }
    auto v = Codec<T>::read(s);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static ReadResult<std::vector<T>> read(Source& s) {
    auto kind = s.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != Kind::Array) return std::unexpected(s.invalid_type("a sequence"));
    if (auto e = s.enter_array(); !e) return std::unexpected(std::move(e.error()));
    std::vector<T> out;
    for (;;) {
      auto more = s.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return out;
      auto v = Codec<T>::read(s);
      if (!v) return std::unexpected(s.leave(std::move(v.error())));
      out.push_back(std::move(*v));
    }
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// ---- Records -------------------------------------------------------------------------------

enum class Presence : std::uint8_t {
  Required,  // missing: "missing field"
  Optional,  // missing or null: absent (std::optional members)
  Default,   // missing: the record's default value is kept
};

// One member of a record: its JSON name and how to read it into, and write it from, the record
// (passed untyped; field<>() below pairs each function with its record type).
struct Field {
  using ReadFn = ReadResult<void> (*)(Source&, void* record);
  using WriteFn = void (*)(Writer&, const void* record);
  std::string_view name;
  Presence presence;
  ReadFn read;
  WriteFn write;
};

struct RecordSpec {
  std::string_view expecting;         // "struct X"
  std::string_view length_expecting;  // empty: "<expecting> with N elements"
  bool deny_unknown = false;
  std::span<const Field> fields;
};

ReadResult<void> read_record(Source& s, const RecordSpec& spec, void* record);
// The members only, for writers that add their own (a union's tag).
void write_members(Writer& w, const RecordSpec& spec, const void* record);
void write_record(Writer& w, const RecordSpec& spec, const void* record);

namespace detail {
template <typename>
struct MemberOf;
template <typename R, typename M>
struct MemberOf<M R::*> {
  using Record = R;
  using Type = M;
};
template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
}  // namespace detail

// The field of member `Member`, read and written by `C` (by default Codec of the member's type).
template <auto Member, typename C = void>
constexpr Field field(
    std::string_view name,
    Presence presence = detail::kIsOptional<typename detail::MemberOf<decltype(Member)>::Type>
                            ? Presence::Optional
                            : Presence::Required) {
  using R = typename detail::MemberOf<decltype(Member)>::Record;
  using M = typename detail::MemberOf<decltype(Member)>::Type;
  using Cd = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return Field{
      name, presence,
      +[](Source& s, void* record) -> ReadResult<void> {
        auto v = Cd::read(s);
        if (!v) return std::unexpected(std::move(v.error()));
        static_cast<R*>(record)->*Member = std::move(*v);
        return {};
      },
      +[](Writer& w, const void* record) { Cd::write(w, static_cast<const R*>(record)->*Member); }};
}

template <typename T>
concept DescribedRecord = requires {
  { Describe<T>::expecting } -> std::convertible_to<std::string_view>;
  {std::span<const Field>(Describe<T>::fields)};
};

namespace detail {
template <typename T>
constexpr RecordSpec record_spec(std::string_view expecting) {
  RecordSpec spec;
  spec.expecting = expecting;
  if constexpr (requires { Describe<T>::length_expecting; })
    spec.length_expecting = Describe<T>::length_expecting;
  if constexpr (requires { Describe<T>::deny_unknown; })
    spec.deny_unknown = Describe<T>::deny_unknown;
  if constexpr (requires { Describe<T>::fields; }) {
    static_assert(std::size(Describe<T>::fields) <= 64, "a record has at most 64 fields");
    spec.fields = Describe<T>::fields;
  }
  return spec;
}
}  // namespace detail

template <DescribedRecord T>
struct Codec<T> {
  static constexpr RecordSpec spec() { return detail::record_spec<T>(Describe<T>::expecting); }
  static ReadResult<T> read(Source& s) {
    T v{};
    if (auto r = read_record(s, spec(), &v); !r) return std::unexpected(std::move(r.error()));
    return v;
  }
  static void write(Writer& w, const T& v) { write_record(w, spec(), &v); }
};

// ---- Tagged unions -------------------------------------------------------------------------

struct Alternative {
  std::string_view tag;
  std::string expecting;  // "struct variant {union}::{variant}"
  RecordSpec record;      // its expecting points at the string above
  void* (*emplace)(void* variant);
};

struct UnionSpec {
  std::string expecting;  // "internally tagged enum {union}"
  std::string_view tag_key;
  std::vector<std::string_view> tags;
  std::vector<Alternative> alternatives;
};

// Reads the union into `variant`, emplacing the chosen alternative through its spec.
ReadResult<void> read_union(Source& s, const UnionSpec& spec, void* variant);
// The tag value: a string naming an alternative, or (in a parsed value) its index.
ReadResult<std::size_t> read_tag(Source& s, const UnionSpec& spec);
void write_union(Writer& w, const UnionSpec& spec, std::size_t index, const void* alternative);

template <typename T>
concept DescribedUnion = requires {
  { Describe<T>::name } -> std::convertible_to<std::string_view>;
  { Describe<T>::tag } -> std::convertible_to<std::string_view>;
  Describe<T>::tags;
};

namespace detail {
template <typename V, std::size_t I>
Alternative alternative() {
  using A = std::variant_alternative_t<I, V>;
  static_assert(
      requires { Describe<A>::fields; } || std::is_empty_v<A>,
      "an alternative with members needs Describe<A>::fields");
  std::string_view variant_name = Describe<V>::tags[I];
  if constexpr (requires { Describe<V>::variants; }) variant_name = Describe<V>::variants[I];
  Alternative a;
  a.tag = Describe<V>::tags[I];
  if constexpr (DescribedRecord<A>) {
    // A variant that holds a record of its own (a newtype variant) names that record.
    a.expecting = Describe<A>::expecting;
  } else {
    a.expecting = "struct variant ";
    a.expecting.append(Describe<V>::name).append("::").append(variant_name);
  }
  a.emplace = +[](void* v) -> void* { return &static_cast<V*>(v)->template emplace<I>(); };
  return a;
}

template <typename V, std::size_t... I>
UnionSpec union_spec(std::index_sequence<I...>) {
  static_assert(sizeof...(I) == std::size(Describe<V>::tags));
  UnionSpec spec;
  spec.expecting = std::string("internally tagged enum ").append(Describe<V>::name);
  spec.tag_key = Describe<V>::tag;
  spec.tags = {Describe<V>::tags[I]...};
  spec.alternatives.reserve(sizeof...(I));
  (spec.alternatives.push_back(alternative<V, I>()), ...);
  // The record specs point at the expecting strings, so they are set once those are in place.
  ((spec.alternatives[I].record =
        record_spec<std::variant_alternative_t<I, V>>(spec.alternatives[I].expecting)),
   ...);
  return spec;
}
}  // namespace detail

template <typename V>
requires DescribedUnion<V>
struct Codec<V> {
  static const UnionSpec& spec() {
    static const UnionSpec s =
        detail::union_spec<V>(std::make_index_sequence<std::variant_size_v<V>>());
    return s;
  }
  static ReadResult<V> read(Source& s) {
    V v;
    if (auto r = read_union(s, spec(), &v); !r) return std::unexpected(std::move(r.error()));
    return v;
  }
  static void write(Writer& w, const V& v) {
    std::visit([&](const auto& alt) { write_union(w, spec(), v.index(), &alt); }, v);
  }
};

// ---- Enumerations of names -----------------------------------------------------------------

// The index of the name read: a string equal to one of `names`, or a map whose one member is
// named so and holds null or {}. Otherwise "unknown variant" (a name not listed), "invalid
// value: map, expected map with a single key", or "invalid type: ..., expected string or map".
ReadResult<std::size_t> read_unit_variant(Source& s, std::span<const std::string_view> names);

template <typename E>
concept DescribedNames = std::is_enum_v<E> && requires {
  Describe<E>::names;
};

template <typename E>
requires DescribedNames<E>
struct Codec<E> {
  static ReadResult<E> read(Source& s) {
    auto i = read_unit_variant(s, Describe<E>::names);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<E>(*i);
  }
  static void write(Writer& w, E v) { w.string(Describe<E>::names[static_cast<std::size_t>(v)]); }
};

// ---- Entry points --------------------------------------------------------------------------

// One value of type T from a whole text; only white space may follow it.
template <typename T>
ReadResult<T> from_text(std::string_view text, FoundStyle style = FoundStyle::Records) {
  TextReader reader(text);
  reader.set_found_style(style);
  auto v = Codec<T>::read(reader);
  if (!v) return v;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return v;
}

template <typename T>
ReadResult<T> from_value(const Value& value) {
  ValueReader reader(value);
  return Codec<T>::read(reader);
}

template <typename T>
ReadResult<T> from_value(Value&& value) {
  ValueReader reader(std::move(value));
  return Codec<T>::read(reader);
}

template <typename T>
void write(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

template <typename T>
requires(!std::same_as<T, Value>) std::string to_text(const T& value) {
  std::string out;
  Writer w(out);
  Codec<T>::write(w, value);
  return out;
}

}  // namespace tq_core::json
