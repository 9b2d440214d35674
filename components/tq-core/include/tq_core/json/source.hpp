#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tq_core/json/error.hpp"
#include "tq_core/json/value.hpp"

namespace tq_core::json {

// Arrays and objects may nest this deep, the outermost counted; one level more fails with
// "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 127;

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// One JSON value being read, either from text (TextReader) or from an already-parsed Value
// (ValueReader). Readers of records and values are written once against this interface and
// serve both. A source is a pull reader: peek() names the next value's type, and exactly one of
// read_scalar(), enter_object(), enter_array(), skip() or capture() then takes it.
//
// Positions: a text source attaches its position to the errors it raises while scanning (the
// offending character or token). Errors raised by code reading through a source are positioned
// with at_current()/at_key()/at_next() (no-ops for parsed values), and errors that come back
// from a parsed value read inside a text container get the container's position through
// leave(), which first passes white space and that container's closing bracket.
class Source {
 public:
  virtual ~Source() = default;

  virtual bool is_text() const = 0;
  // The type of the next value; skips white space. Fails on malformed text or the end.
  virtual ReadResult<Kind> peek() = 0;
  // Takes the next value, which must be null, a boolean, a number or a string.
  virtual ReadResult<Value> read_scalar() = 0;
  // Takes the opening bracket of the next value, which must be an object.
  virtual ReadResult<void> enter_object() = 0;
  // The next member's name, its value being next; empty once the object is closed.
  virtual ReadResult<std::optional<std::string>> next_key() = 0;
  // Takes the opening bracket of the next value, which must be an array.
  virtual ReadResult<void> enter_array() = 0;
  // True when another element follows (it is next); false once the array is closed.
  virtual ReadResult<bool> next_element() = 0;
  // Closes the current array, which must have no further element.
  virtual ReadResult<void> finish_array() = 0;
  // Passes over the next value whatever it is.
  virtual ReadResult<void> skip() = 0;
  // Takes the next value whole, as a Value.
  virtual ReadResult<Value> capture() = 0;

  virtual ReadError at_current(ReadError e) const = 0;
  virtual ReadError at_key(ReadError e) const = 0;
  virtual ReadError at_next(ReadError e) const = 0;
  virtual ReadError leave(ReadError e) = 0;

  // "invalid type: <the next value>, expected <expected>": takes a scalar to describe it; a
  // container is named by its bracket without being entered.
  ReadError invalid_type(std::string_view expected);

  // How this source names a found value in its texts (json::describe in its style). The readers
  // of parsed values that a union makes from a source inherit the style.
  std::string describe(const Value& value) const { return json::describe(value, style_); }
  FoundStyle found_style() const { return style_; }
  void set_found_style(FoundStyle style) { style_ = style; }

 private:
  FoundStyle style_ = FoundStyle::Records;
};

// The text tokenizer. It keeps only an index into the text; line and column are worked out
// when an error needs them.
class TextReader final : public Source {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  // After the top-level value: only white space may follow ("trailing characters").
  ReadResult<void> finish();

  bool is_text() const override { return true; }
  ReadResult<Kind> peek() override;
  ReadResult<Value> read_scalar() override;
  ReadResult<void> enter_object() override;
  ReadResult<std::optional<std::string>> next_key() override;
  ReadResult<void> enter_array() override;
  ReadResult<bool> next_element() override;
  ReadResult<void> finish_array() override;
  ReadResult<void> skip() override;
  ReadResult<Value> capture() override;
  ReadError at_current(ReadError e) const override;
  ReadError at_key(ReadError e) const override;
  ReadError at_next(ReadError e) const override;
  ReadError leave(ReadError e) override;

 private:
  struct Frame {
    bool object;
    bool first;
  };

  Position position_of(std::size_t index) const;
  ReadError error_after(std::size_t index, std::string text) const;
  void skip_ws();
  ReadResult<void> enter(char open);
  ReadResult<std::string> scan_string(bool decode);
  ReadResult<Value> scan_number();
  ReadResult<Value> scan_literal();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t key_end_ = 0;
  std::vector<Frame> frames_;
};

// Reads an already-parsed value with the same rules and texts, without positions of its own.
// Built over a value it owns, it moves strings and captured values out instead of copying them.
class ValueReader final : public Source {
 public:
  explicit ValueReader(const Value& value) : next_(&value) {}
  explicit ValueReader(Value&& value) : owned_(std::move(value)), next_(&owned_), movable_(true) {}
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  bool is_text() const override { return false; }
  ReadResult<Kind> peek() override;
  ReadResult<Value> read_scalar() override;
  ReadResult<void> enter_object() override;
  ReadResult<std::optional<std::string>> next_key() override;
  ReadResult<void> enter_array() override;
  ReadResult<bool> next_element() override;
  ReadResult<void> finish_array() override;
  ReadResult<void> skip() override;
  ReadResult<Value> capture() override;
  ReadError at_current(ReadError e) const override { return e; }
  ReadError at_key(ReadError e) const override { return e; }
  ReadError at_next(ReadError e) const override { return e; }
  ReadError leave(ReadError e) override { return e; }

 private:
  struct Frame {
    const Value* container;
    std::size_t index;
  };
  Value take();

  Value owned_;
  const Value* next_;
  bool movable_ = false;
  std::vector<Frame> frames_;
};

// Parses one JSON text into a Value (duplicates kept, members in text order); nothing but
// white space may follow it.
ReadResult<Value> parse(std::string_view text);

}  // namespace tq_core::json
