#include <charconv>
#include <limits>

#include "tq_core/json/source.hpp"
#include "tq_core/text.hpp"

namespace tq_core::json {

namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A number too large or too small for a double: positive when it overflows. `token` is valid
// JSON number text.
bool overflows(std::string_view token) {
  std::size_t i = token[0] == '-' ? 1 : 0;
  std::int64_t magnitude = 0;  // decimal position of the first significant digit
  bool significant = false;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (token[i] != '0') significant = true;
    if (significant) ++magnitude;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && is_digit(token[i]); ++i) {
      if (significant) break;
      if (token[i] != '0')
        significant = true;
      else
        --magnitude;
    }
    while (i < token.size() && is_digit(token[i])) ++i;
  }
  std::int64_t exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
    for (; i < token.size(); ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (token[i] - '0'), 1'000'000);
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

Position TextReader::position_of(std::size_t index) const {
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  const std::size_t end = std::min(index, text_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Position{line, static_cast<std::uint32_t>(end - line_start)};
}

ReadError TextReader::error_after(std::size_t index, std::string text) const {
  return ReadError(std::move(text), position_of(index));
}

ReadError TextReader::at_current(ReadError e) const {
  if (e.position()) return e;
  return e.at(position_of(pos_));
}

ReadError TextReader::at_key(ReadError e) const {
  if (e.position()) return e;
  return e.at(position_of(key_end_));
}

ReadError TextReader::at_next(ReadError e) const {
  if (e.position()) return e;
  return e.at(position_of(pos_ + 1));
}

ReadError TextReader::leave(ReadError e) {
  if (e.position()) return e;
  skip_ws();
  if (!frames_.empty() && pos_ < text_.size() &&
      text_[pos_] == (frames_.back().object ? '}' : ']')) {
    ++pos_;
    frames_.pop_back();
  }
  return e.at(position_of(pos_));
}

void TextReader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

ReadResult<void> TextReader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return std::unexpected(error_after(pos_ + 1, "trailing characters"));
  return {};
}

ReadResult<Kind> TextReader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error_after(pos_, "EOF while parsing a value"));
  switch (text_[pos_]) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Bool;
    case 'n':
      return Kind::Null;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Kind::Number;
      return std::unexpected(error_after(pos_ + 1, "expected value"));
  }
}

ReadResult<Value> TextReader::read_scalar() {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case Kind::String: {
      auto s = scan_string(true);
      if (!s) return std::unexpected(std::move(s.error()));
      return Value(std::move(*s));
    }
    case Kind::Number:
      return scan_number();
    case Kind::Bool:
    case Kind::Null:
      return scan_literal();
    default:
      return std::unexpected(error_after(pos_ + 1, "expected a scalar value"));
  }
}

ReadResult<Value> TextReader::scan_literal() {
  static constexpr std::string_view kWords[] = {"true", "false", "null"};
  const char c = text_[pos_];
  const std::string_view word = c == 't' ? kWords[0] : c == 'f' ? kWords[1] : kWords[2];
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (pos_ + k >= text_.size())
      return std::unexpected(error_after(text_.size(), "EOF while parsing a value"));
    if (text_[pos_ + k] != word[k])
      return std::unexpected(error_after(pos_ + k + 1, "expected ident"));
  }
  pos_ += word.size();
  if (c == 'n') return Value(nullptr);
  return Value(c == 't');
}

ReadResult<Value> TextReader::scan_number() {
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  std::size_t i = pos_;
  const bool negative = text_[i] == '-';
  if (negative) ++i;
  const auto eof = [&] { return std::unexpected(error_after(n, "EOF while parsing a value")); };
  const auto invalid = [&](std::size_t at) {
    return std::unexpected(error_after(at + 1, "invalid number"));
  };
  if (i >= n) return eof();
  if (text_[i] == '0') {
    ++i;
    if (i < n && is_digit(text_[i])) return invalid(i);
  } else if (is_digit(text_[i])) {
    while (i < n && is_digit(text_[i])) ++i;
  } else {
    return invalid(i);
  }
  bool is_float = false;
  if (i < n && text_[i] == '.') {
    is_float = true;
    ++i;
    if (i >= n) return eof();
    if (!is_digit(text_[i])) return invalid(i);
    while (i < n && is_digit(text_[i])) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    is_float = true;
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i >= n) return eof();
    if (!is_digit(text_[i])) return invalid(i);
    while (i < n && is_digit(text_[i])) ++i;
  }
  pos_ = i;
  const std::string_view token = text_.substr(start, i - start);
  const char* first = token.data();
  const char* last = token.data() + token.size();
  if (!is_float) {
    if (!negative) {
      std::uint64_t u = 0;
      if (std::from_chars(first, last, u).ec == std::errc()) return Value(u);
    } else {
      std::int64_t s = 0;
      if (std::from_chars(first, last, s).ec == std::errc()) return Value(s);
    }
    // An integer beyond 64 bits is held as a double, like any other number.
  }
  double d = 0;
  const auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(token)) return std::unexpected(error_after(pos_, "number out of range"));
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return std::unexpected(error_after(pos_, "invalid number"));
  }
  return Value(d);
}

ReadResult<std::string> TextReader::scan_string(bool decode) {
  const std::size_t n = text_.size();
  std::size_t i = pos_ + 1;
  std::string out;
  const auto eof = [&] { return std::unexpected(error_after(n, "EOF while parsing a string")); };
  for (;;) {
    const std::size_t run = i;
    while (i < n) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    if (decode) out.append(text_.data() + run, i - run);
    if (i >= n) return eof();
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      pos_ = i + 1;
      return out;
    }
    if (c < 0x20)
      return std::unexpected(
          error_after(i + 1, "control character (\\u0000-\\u001F) found while parsing a string"));
    if (c >= 0x80) {
      if (!decode) {
        ++i;
        continue;
      }
      std::size_t bad = 0;
      const std::size_t len = text::valid_utf8_length(text_, i, bad);
      if (len == 0) return std::unexpected(error_after(i + 1, "invalid unicode code point"));
      out.append(text_.data() + i, len);
      i += len;
      continue;
    }
    // An escape.
    if (i + 1 >= n) return eof();
    const char e = text_[i + 1];
    i += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'u':
        break;
      default:
        return std::unexpected(error_after(i, "invalid escape"));
    }
    const auto hex4 = [&](std::size_t at) -> ReadResult<std::uint32_t> {
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        if (at + k >= n) return eof();
        const int h = hex_value(text_[at + k]);
        if (h < 0) return std::unexpected(error_after(at + k + 1, "invalid escape"));
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      return v;
    };
    auto cp = hex4(i);
    if (!cp) return std::unexpected(std::move(cp.error()));
    i += 4;
    if (!decode) continue;
    if (*cp >= 0xDC00 && *cp <= 0xDFFF)
      return std::unexpected(error_after(i, "lone trailing surrogate in hex escape"));
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      if (i + 1 >= n || text_[i] != '\\' || text_[i + 1] != 'u')
        return std::unexpected(error_after(i, "unexpected end of hex escape"));
      auto low = hex4(i + 2);
      if (!low) return std::unexpected(std::move(low.error()));
      if (*low < 0xDC00 || *low > 0xDFFF)
        return std::unexpected(error_after(i + 6, "lone leading surrogate in hex escape"));
      i += 6;
      *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_code_point(out, *cp);
  }
}

ReadResult<void> TextReader::enter(char open) {
  if (pos_ >= text_.size() || text_[pos_] != open)
    return std::unexpected(error_after(pos_ + 1, open == '{' ? "expected `{`" : "expected `[`"));
  if (frames_.size() >= kMaxDepth)
    return std::unexpected(error_after(pos_ + 1, "recursion limit exceeded"));
  ++pos_;
  frames_.push_back(Frame{open == '{', true});
  return {};
}

ReadResult<void> TextReader::enter_object() {
  if (auto k = peek(); !k) return std::unexpected(std::move(k.error()));
  return enter('{');
}

ReadResult<void> TextReader::enter_array() {
  if (auto k = peek(); !k) return std::unexpected(std::move(k.error()));
  return enter('[');
}

ReadResult<std::optional<std::string>> TextReader::next_key() {
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ >= n) return std::unexpected(error_after(n, "EOF while parsing an object"));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    frames_.pop_back();
    return std::optional<std::string>();
  }
  if (!frames_.back().first) {
    if (c != ',') return std::unexpected(error_after(pos_ + 1, "expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (pos_ >= n) return std::unexpected(error_after(n, "EOF while parsing a value"));
    c = text_[pos_];
    if (c == '}') return std::unexpected(error_after(pos_ + 1, "trailing comma"));
  }
  if (c != '"') return std::unexpected(error_after(pos_ + 1, "key must be a string"));
  auto key = scan_string(true);
  if (!key) return std::unexpected(std::move(key.error()));
  key_end_ = pos_;
  skip_ws();
  if (pos_ >= n) return std::unexpected(error_after(n, "EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(error_after(pos_ + 1, "expected `:`"));
  ++pos_;
  frames_.back().first = false;
  return std::optional<std::string>(std::move(*key));
}

ReadResult<bool> TextReader::next_element() {
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ >= n) return std::unexpected(error_after(n, "EOF while parsing a list"));
  if (text_[pos_] == ']') {
    ++pos_;
    frames_.pop_back();
    return false;
  }
  if (frames_.back().first) {
    frames_.back().first = false;
    return true;
  }
  if (text_[pos_] != ',') return std::unexpected(error_after(pos_ + 1, "expected `,` or `]`"));
  ++pos_;
  skip_ws();
  if (pos_ >= n) return std::unexpected(error_after(n, "EOF while parsing a value"));
  if (text_[pos_] == ']') return std::unexpected(error_after(pos_ + 1, "trailing comma"));
  return true;
}

ReadResult<void> TextReader::finish_array() {
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ >= n) return std::unexpected(error_after(n, "EOF while parsing a list"));
  if (text_[pos_] == ']') {
    ++pos_;
    frames_.pop_back();
    return {};
  }
  if (text_[pos_] == ',' && !frames_.back().first) {
    ++pos_;
    skip_ws();
    if (pos_ < n && text_[pos_] == ']')
      return std::unexpected(error_after(pos_ + 1, "trailing comma"));
  }
  return std::unexpected(error_after(std::min(pos_ + 1, n), "trailing characters"));
}

ReadResult<void> TextReader::skip() {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case Kind::String: {
      auto s = scan_string(false);
      if (!s) return std::unexpected(std::move(s.error()));
      return {};
    }
    case Kind::Number: {
      auto v = scan_number();
      if (!v) return std::unexpected(std::move(v.error()));
      return {};
    }
    case Kind::Bool:
    case Kind::Null: {
      auto v = scan_literal();
      if (!v) return std::unexpected(std::move(v.error()));
      return {};
    }
    case Kind::Object: {
      if (auto e = enter('{'); !e) return e;
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return {};
        if (auto e = skip(); !e) return e;
      }
    }
    case Kind::Array: {
      if (auto e = enter('['); !e) return e;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto e = skip(); !e) return e;
      }
    }
  }
  return {};
}

ReadResult<Value> TextReader::capture() {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == Kind::Object) {
    if (auto e = enter('{'); !e) return std::unexpected(std::move(e.error()));
    Object members;
    for (;;) {
      auto key = next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return Value(std::move(members));
      auto v = capture();
      if (!v) return v;
      members.emplace_back(std::move(**key), std::move(*v));
    }
  }
  if (*kind == Kind::Array) {
    if (auto e = enter('['); !e) return std::unexpected(std::move(e.error()));
    Array elements;
    for (;;) {
      auto more = next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return Value(std::move(elements));
      auto v = capture();
      if (!v) return v;
      elements.push_back(std::move(*v));
    }
  }
  return read_scalar();
}

ReadResult<Value> parse(std::string_view text) {
  TextReader reader(text);
  auto v = reader.capture();
  if (!v) return v;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return v;
}

}  // namespace tq_core::json
