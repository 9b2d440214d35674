#include "base64.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "sodium.hpp"

namespace tq_security::detail {
namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

SecretText::SecretText(std::string_view text) {
  chars_.reserve(text.size() + 1);
  chars_.assign(text.begin(), text.end());
  chars_.push_back('\0');
}

SecretText encode_base64(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  SecretText out;
  // The encoded length includes the terminating NUL.
  out.chars_.resize(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.chars_.data(), out.chars_.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return out;
}

std::expected<SecretBytes, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::unexpected(fmt::format("invalid length {}, expected a multiple of 4", text.size()));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!in_alphabet(text[i]) && text[i] != '=')
      return std::unexpected(fmt::format("invalid symbol at offset {}", i));
  }
  if (text.empty()) return SecretBytes();  // libsodium wants a buffer even for nothing
  ensure_sodium();
  SecretBytes out(text.size() / 4 * 3);
  std::size_t written = 0;
  // Without an ignore set and without an end pointer, libsodium refuses anything but the whole
  // text: exact padding, no trailing data, and no stray bits in the last symbol.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::unexpected(std::string("invalid padding or trailing bits"));
  out.resize(written);
  return out;
}

}  // namespace tq_security::detail
