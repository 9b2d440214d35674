#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tq_core::json {

class Value;
using Array = std::vector<Value>;
// Members in the order they are held; readers decide whether that is text order or sorted.
// Duplicate names are kept as they came, so that a record reader can refuse them later.
using Object = std::vector<std::pair<std::string, Value>>;

// The JSON type of a value, as readers see it before they read it.
enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A parsed JSON value. Integers written without fraction or exponent keep their exact class:
// non-negative ones are unsigned, negative ones signed; every other number is a double.
class Value {
 public:
  using Variant = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(std::int64_t i) {
    if (i >= 0)
      v_ = static_cast<std::uint64_t>(i);
    else
      v_ = i;
  }
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  Kind kind() const;
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* as_unsigned() const { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* as_signed() const { return std::get_if<std::int64_t>(&v_); }
  const double* as_double() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }

  // The first member of that name, or null when there is none.
  const Value* find(std::string_view name) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

// How a reader names the value it found instead of the one it expected. The agent's records say
// "unit value" for null and write a floating-point number in plain decimal
// ("100000000000000000000.0"); the replies that the desktop reads say "null" and write the
// shortest form that reads back, with an exponent for large and small magnitudes ("1e20").
enum class FoundStyle : std::uint8_t { Records, Replies };

// How a found value is named in reading errors: "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "unit value" (or "null"), "sequence", "map".
std::string describe(const Value& value, FoundStyle style = FoundStyle::Records);

// Turns every object inside `value` into a map: members sorted by ascending byte order of their
// names, of a name given twice only the last kept.
void sort_objects(Value& value);

}  // namespace tq_core::json
