#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tq_core::json {

// Where a reader stood in the text: line and column counted from 1 (column 0 before the first
// character of a line), in bytes.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Why a JSON value could not be read. The text is one of the fixed message forms below, a
// syntax message, or a message of a value's own reader (a UUID or a timestamp). Errors met while
// scanning text carry the position; errors met in an already-parsed value carry none until the
// text reader that handed the value out attaches its own.
class ReadError {
 public:
  explicit ReadError(std::string text, std::optional<Position> position = std::nullopt)
      : text_(std::move(text)), position_(position) {}

  // The full text: the message, and " at line {} column {}" when the position is known.
  std::string message() const;
  const std::string& text() const { return text_; }
  const std::optional<Position>& position() const { return position_; }
  ReadError& at(Position p) {
    position_ = p;
    return *this;
  }

  // "missing field `{}`"
  static ReadError missing_field(std::string_view name);
  // "duplicate field `{}`"
  static ReadError duplicate_field(std::string_view name);
  // "unknown field `{}`, expected {}" with the accepted names (one_of)
  static ReadError unknown_field(std::string_view name, std::span<const std::string_view> fields);
  // "unknown variant `{}`, expected {}" with the accepted names (one_of)
  static ReadError unknown_variant(std::string_view found,
                                   std::span<const std::string_view> variants);
  // "invalid type: {}, expected {}"; `found` as described by json::describe
  static ReadError invalid_type(std::string_view found, std::string_view expected);
  // "invalid value: {}, expected {}"
  static ReadError invalid_value(std::string_view found, std::string_view expected);
  // "invalid length {}, expected {}"
  static ReadError invalid_length(std::size_t length, std::string_view expected);

  friend bool operator==(const ReadError&, const ReadError&) = default;

 private:
  std::string text_;
  std::optional<Position> position_;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; `none` when the list is empty.
std::string one_of(std::span<const std::string_view> names, std::string_view none);

// "{n} elements in sequence" ("1 element in sequence"): the expectation of a sequence that had
// more elements than its record has members.
std::string elements_in_sequence(std::size_t n);

}  // namespace tq_core::json
