#include "white_space.hpp"

#include <cstddef>
#include <optional>

namespace tq_agentd::detail {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point encoded by exactly `bytes`, when they are one well-formed UTF-8 sequence.
std::optional<char32_t> decode_one(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  std::size_t length;
  char32_t c;
  if (b0 < 0x80) {
    length = 1;
    c = b0;
  } else if (b0 >= 0xc2 && b0 < 0xe0) {
    length = 2;
    c = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 < 0xf0) {
    length = 3;
    c = b0 & 0x0f;
  } else {
    return std::nullopt;  // white space never needs four bytes
  }
  if (bytes.size() != length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3f);
  }
  if (length == 3 && c < 0x800) return std::nullopt;
  return c;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (auto c = decode_one(text.substr(0, n)); c && is_white_space(*c)) {
        text.remove_prefix(n);
        trimmed = true;
        break;
      }
    }
  }
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (auto c = decode_one(text.substr(text.size() - n)); c && is_white_space(*c)) {
        text.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace tq_agentd::detail
