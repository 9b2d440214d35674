#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tq_security/secret_bytes.hpp"

namespace tq_security::detail {

// Text that stands for secret bytes; wiped when released. Kept NUL-terminated for C interfaces;
// view() excludes the terminator.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text);

  std::string_view view() const { return {chars_.data(), chars_.size() - 1}; }
  const char* c_str() const { return chars_.data(); }

 private:
  friend SecretText encode_base64(std::span<const std::uint8_t> bytes);
  std::vector<char, WipingAllocator<char>> chars_{'\0'};
};

// Standard Base64 (RFC 4648 section 4) with padding and without line breaks.
SecretText encode_base64(std::span<const std::uint8_t> bytes);

// Accepts only what encode_base64 writes: the standard alphabet, a length that is a multiple of
// four, exactly the padding the encoder would write and zero bits where the last symbol carries
// no data. The error describes the fault without quoting the text.
std::expected<SecretBytes, std::string> decode_base64(std::string_view text);

}  // namespace tq_security::detail
