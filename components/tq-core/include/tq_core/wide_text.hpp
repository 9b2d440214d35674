#pragma once

#include <string>
#include <string_view>

#include "tq_core/text.hpp"

// The wide texts of the Win32 interfaces, for Windows sources only: wchar_t is one UTF-16 unit
// there. Ill-formed input becomes U+FFFD as in tq_core::text.
namespace tq_core::text {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wide texts are UTF-16 on Windows only");

inline std::wstring to_wide(std::string_view utf8) {
  const std::u16string units = utf8_to_utf16(utf8);
  return {units.begin(), units.end()};
}

inline std::string from_wide(std::wstring_view wide) {
  return utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

}  // namespace tq_core::text
