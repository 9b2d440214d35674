#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tq_platform::text_forms {

// The text with every NUL byte taken out.
std::string without_nuls(std::string_view text);

// Latin-1 bytes (the encoding of the X STRING type) as UTF-8.
std::string latin1_to_utf8(std::string_view latin1);

// The longest prefix of valid UTF-8 `text` that takes at most `max_units` UTF-16 code units, so
// that titles keep the length a Windows window-text buffer would give them; a character that needs
// a surrogate pair is never split.
std::string truncate_utf16_units(std::string_view text, std::size_t max_units);

}  // namespace tq_platform::text_forms
