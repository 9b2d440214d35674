#pragma once

#include <string>
#include <string_view>

namespace tq_core::text {

// Makes outside bytes (window titles, process names, server bodies) safe to carry as text: valid
// UTF-8 passes unchanged, and each ill-formed sequence becomes one U+FFFD. A sequence is replaced
// as a whole up to the longest prefix that could still have started a valid character, so that a
// truncated character costs one replacement and the byte after it is read afresh.
std::string to_valid_utf8(std::string_view bytes);

// The length of the valid character at `s[i]`, or 0 with `bad` set to the length of the maximal
// ill-formed prefix (at least 1) that a single U+FFFD stands for. For writers that repair text
// as they copy it.
std::size_t valid_utf8_length(std::string_view s, std::size_t i, std::size_t& bad);

// UTF-16 for the wide interfaces of Windows. Text from outside is repaired as to_valid_utf8 does:
// each ill-formed UTF-8 sequence and each unpaired surrogate becomes one U+FFFD.
std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);

}  // namespace tq_core::text
