#pragma once

#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

#include "tq_core/json/record.hpp"

namespace tq_ipc::detail {

template <typename A, typename V>
inline constexpr bool kIsAlternative = false;
template <typename A, typename... Ts>
inline constexpr bool kIsAlternative<A, std::variant<Ts...>> = (std::same_as<A, Ts> || ...);

// Whether `A` is one of the kinds of the tagged type `C` (a class holding a `C::Variant`).
template <typename A, typename C>
concept KindOf = kIsAlternative < std::remove_cvref_t<A>,
typename C::Variant > ;

// The JSON codec of a class that holds one of its kinds in a described std::variant (its
// `Variant`) and can be made from each kind.
template <typename C>
struct TaggedCodec {
  using Variant = std::remove_cvref_t<decltype(std::declval<const C&>().variant())>;
  static tq_core::json::ReadResult<C> read(tq_core::json::Source& s) {
    auto v = tq_core::json::Codec<Variant>::read(s);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::visit([](auto&& kind) { return C(std::move(kind)); }, std::move(*v));
  }
  static void write(tq_core::json::Writer& w, const C& c) {
    tq_core::json::Codec<Variant>::write(w, c.variant());
  }
};

}  // namespace tq_ipc::detail
