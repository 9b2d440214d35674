#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tq_core::diag {

// The one formatter of developer-facing ("diagnostic") texts: kinds and records rendered with
// their names and fields, texts quoted and escaped. The compact layout is
//   Name, Name(value), Name { a: 1, b: "x" }
// and the expanded layout puts every value or field on its own line, indented by four spaces and
// followed by a comma, with the closing bracket on a line of its own.
class Formatter {
 public:
  explicit Formatter(bool expanded = false) : expanded_(expanded) {}

  bool expanded() const { return expanded_; }

  // Appends text as it is; in the expanded layout every line break is followed by the indentation
  // of the current nesting depth.
  void raw(std::string_view text);
  // Appends text in double quotes with the escapes of the diagnostic form.
  void quoted(std::string_view text);

  std::string take() { return std::move(out_); }
  const std::string& str() const { return out_; }

 private:
  friend class Tuple;
  friend class Struct;

  std::string out_;
  int depth_ = 0;
  bool expanded_;
};

// Renders a value with its diagnostic form. Types opt in with a member
// `void debug(Formatter&) const` or a free `debug(Formatter&, const T&)` found by lookup.
template <typename T>
void write(Formatter& f, const T& value);

// Name(v1, v2, ...)
class Tuple {
 public:
  Tuple(Formatter& f, std::string_view name);
  template <typename T>
  Tuple& field(const T& value) {
    open_value();
    write(f_, value);
    close_value();
    return *this;
  }
  void finish();

 private:
  void open_value();
  void close_value();
  Formatter& f_;
  bool any_ = false;
};

// Name { a: v1, b: v2 }
class Struct {
 public:
  Struct(Formatter& f, std::string_view name);
  template <typename T>
  Struct& field(std::string_view name, const T& value) {
    open_field(name);
    write(f_, value);
    close_field();
    return *this;
  }
  void finish();

 private:
  void open_field(std::string_view name);
  void close_field();
  Formatter& f_;
  bool any_ = false;
};

// A value written verbatim, for fields whose diagnostic form is fixed (such as a redaction marker).
struct Verbatim {
  std::string_view text;
};

// The one redaction marker: the same text for every secret, telling nothing about the value.
inline constexpr Verbatim kRedacted{"<redacted>"};

template <typename T>
concept HasMemberDebug = requires(const T& v, Formatter& f) {
  v.debug(f);
};

template <typename T>
void write(Formatter& f, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    f.raw(value ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    f.raw(std::to_string(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    f.quoted(std::string_view(value));
  } else if constexpr (std::is_same_v<T, Verbatim>) {
    f.raw(value.text);
  } else if constexpr (HasMemberDebug<T>) {
    value.debug(f);
  } else {
    debug(f, value);
  }
}

template <typename T>
void debug(Formatter& f, const std::optional<T>& value) {
  if (!value) {
    f.raw("None");
    return;
  }
  Tuple(f, "Some").field(*value).finish();
}

// The diagnostic text of any value that has one.
template <typename T>
std::string to_debug_string(const T& value, bool expanded = false) {
  Formatter f(expanded);
  write(f, value);
  return f.take();
}

}  // namespace tq_core::diag
