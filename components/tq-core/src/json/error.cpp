#include "tq_core/json/error.hpp"

#include <fmt/format.h>

namespace tq_core::json {

std::string ReadError::message() const {
  if (!position_) return text_;
  return fmt::format("{} at line {} column {}", text_, position_->line, position_->column);
}

ReadError ReadError::missing_field(std::string_view name) {
  return ReadError(fmt::format("missing field `{}`", name));
}

ReadError ReadError::duplicate_field(std::string_view name) {
  return ReadError(fmt::format("duplicate field `{}`", name));
}

ReadError ReadError::unknown_field(std::string_view name,
                                   std::span<const std::string_view> fields) {
  return ReadError(
      fmt::format("unknown field `{}`, expected {}", name, one_of(fields, "there are no fields")));
}

ReadError ReadError::unknown_variant(std::string_view found,
                                     std::span<const std::string_view> variants) {
  return ReadError(fmt::format("unknown variant `{}`, expected {}", found,
                               one_of(variants, "there are no variants")));
}

ReadError ReadError::invalid_type(std::string_view found, std::string_view expected) {
  return ReadError(fmt::format("invalid type: {}, expected {}", found, expected));
}

ReadError ReadError::invalid_value(std::string_view found, std::string_view expected) {
  return ReadError(fmt::format("invalid value: {}, expected {}", found, expected));
}

ReadError ReadError::invalid_length(std::size_t length, std::string_view expected) {
  return ReadError(fmt::format("invalid length {}, expected {}", length, expected));
}

std::string one_of(std::span<const std::string_view> names, std::string_view none) {
  switch (names.size()) {
    case 0:
      return std::string(none);
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

std::string elements_in_sequence(std::size_t n) {
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

}  // namespace tq_core::json
