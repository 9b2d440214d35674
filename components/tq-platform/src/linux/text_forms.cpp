#include "linux/text_forms.hpp"

#include <cstdint>

namespace tq_platform::text_forms {

std::string without_nuls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text)
    if (ch != '\0') out.push_back(ch);
  return out;
}

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (const char ch : latin1) {
    const auto c = static_cast<std::uint8_t>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string truncate_utf16_units(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t need = bytes == 4 ? 2 : 1;
    if (units + need > max_units) break;
    units += need;
    i += bytes;
  }
  return std::string(text.substr(0, i));
}

}  // namespace tq_platform::text_forms
