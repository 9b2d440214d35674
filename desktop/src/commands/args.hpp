#pragma once

// Decoding of a command's arguments from the page's JSON object, with the framework's texts:
// "invalid args `<key>` for command `<command>`: <detail>", the detail being "command <command>
// missing required key <key>" for a required argument that is absent, or the JSON layer's
// description of a value of the wrong type ("invalid type: floating point `12.5`, expected i64").

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tq_core/json/record.hpp"

namespace tolvenar_desktop::commands {

namespace detail {

inline const tq_core::json::Value* find_arg(const tq_core::json::Value& args,
                                            std::string_view key) {
  return args.find(key);
}

inline std::string invalid(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

template <typename T>
std::expected<T, std::string> decode(const tq_core::json::Value& value, std::string_view command,
                                     std::string_view key) {
  tq_core::json::ValueReader reader(value);
  reader.set_found_style(tq_core::json::FoundStyle::Replies);
  auto decoded = tq_core::json::Codec<T>::read(reader);
  if (!decoded) return std::unexpected(invalid(command, key, decoded.error().message()));
  return std::move(*decoded);
}

}  // namespace detail

// A required argument: a string, a boolean, ... (null is a value of the wrong type).
template <typename T>
std::expected<T, std::string> required_arg(const tq_core::json::Value& args,
                                           std::string_view command, std::string_view key) {
  const auto* value = detail::find_arg(args, key);
  if (!value)
    return std::unexpected(detail::invalid(
        command, key, fmt::format("command {} missing required key {}", command, key)));
  return detail::decode<T>(*value, command, key);
}

// An optional argument: absent or null gives none.
template <typename T>
std::expected<std::optional<T>, std::string> optional_arg(const tq_core::json::Value& args,
                                                          std::string_view command,
                                                          std::string_view key) {
  const auto* value = detail::find_arg(args, key);
  if (!value) return std::optional<T>();
  return detail::decode<std::optional<T>>(*value, command, key);
}

}  // namespace tolvenar_desktop::commands
