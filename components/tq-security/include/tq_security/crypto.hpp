#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tq_core/diag.hpp"

namespace tq_security {

// The 32-byte ChaCha20-Poly1305 key that seals observation payloads. Move-only, so that a key is
// never duplicated by accident; its bytes are overwritten with zeros when it is released and
// when it is moved from. Its diagnostic form never shows the bytes.
class StorageKey {
 public:
  static constexpr std::size_t kBytes = 32;

  explicit StorageKey(std::span<const std::uint8_t, kBytes> bytes);
  StorageKey(StorageKey&& other) noexcept;
  StorageKey& operator=(StorageKey&& other) noexcept;
  StorageKey(const StorageKey&) = delete;
  StorageKey& operator=(const StorageKey&) = delete;
  ~StorageKey();

  std::span<const std::uint8_t, kBytes> bytes() const { return bytes_; }

  // StorageKey(<redacted>)
  void debug(tq_core::diag::Formatter& f) const;

 private:
  std::array<std::uint8_t, kBytes> bytes_;
};

namespace crypto {

// Why a blob could not be sealed or opened. Deliberately without text: callers word it for their
// context ("encrypt failed", "decrypt failed").
enum class CryptoError : std::uint8_t { Encrypt, Decrypt };

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kOverheadBytes = kNonceBytes + kTagBytes;
// ChaCha20 with a 32-bit block counter starting at 1 covers 2^38 - 64 bytes; one byte less is
// the longest plaintext we seal, and that plus the overhead the longest blob we open.
inline constexpr std::uint64_t kMaxPlaintextBytes = (std::uint64_t{1} << 38) - 64 - 1;
inline constexpr std::uint64_t kMaxSealedBytes = kMaxPlaintextBytes + kOverheadBytes;

// A new key from the operating system's random source. Never fails: when no secure random source
// exists the process ends with "operating system random number generator is unavailable".
StorageKey generate_key();

// Seals `plaintext` (ChaCha20-Poly1305 of RFC 8439, empty associated data) under a fresh random
// nonce: nonce (12 bytes) ‖ ciphertext ‖ tag (16 bytes), 28 bytes longer than the plaintext.
std::expected<std::vector<std::uint8_t>, CryptoError> encrypt(
    const StorageKey& key, std::span<const std::uint8_t> plaintext);

// Opens a blob made by encrypt. The tag is checked before any byte is decrypted; a blob that is
// too short, too long, or altered anywhere gives Decrypt and no plaintext.
std::expected<std::vector<std::uint8_t>, CryptoError> decrypt(const StorageKey& key,
                                                              std::span<const std::uint8_t> sealed);

}  // namespace crypto
}  // namespace tq_security
