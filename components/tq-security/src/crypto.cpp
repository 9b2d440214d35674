#include "tq_security/crypto.hpp"

#include <algorithm>

#include <sodium.h>

#include "sodium.hpp"
#include "tq_security/secret_bytes.hpp"

namespace tq_security {

static_assert(StorageKey::kBytes == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(crypto::kNonceBytes == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(crypto::kTagBytes == crypto_aead_chacha20poly1305_ietf_ABYTES);

StorageKey::StorageKey(std::span<const std::uint8_t, kBytes> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

StorageKey::StorageKey(StorageKey&& other) noexcept : bytes_(other.bytes_) {
  secure_wipe(other.bytes_.data(), other.bytes_.size());
}

StorageKey& StorageKey::operator=(StorageKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    secure_wipe(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

StorageKey::~StorageKey() {
  secure_wipe(bytes_.data(), bytes_.size());
}

void StorageKey::debug(tq_core::diag::Formatter& f) const {
  tq_core::diag::Tuple(f, "StorageKey").field(tq_core::diag::kRedacted).finish();
}

namespace crypto {

StorageKey generate_key() {
  detail::ensure_sodium();
  std::array<std::uint8_t, StorageKey::kBytes> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  StorageKey key(bytes);
  secure_wipe(bytes.data(), bytes.size());
  return key;
}

std::expected<std::vector<std::uint8_t>, CryptoError> encrypt(
    const StorageKey& key, std::span<const std::uint8_t> plaintext) {
  // Checked here: libsodium treats an over-long message as a programming error and aborts.
  if (plaintext.size() > kMaxPlaintextBytes) return std::unexpected(CryptoError::Encrypt);
  detail::ensure_sodium();

  std::vector<std::uint8_t> sealed(kOverheadBytes + plaintext.size());
  randombytes_buf(sealed.data(), kNonceBytes);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data() + kNonceBytes, &written,
                                                plaintext.data(), plaintext.size(), nullptr, 0,
                                                nullptr, sealed.data(), key.bytes().data()) != 0)
    return std::unexpected(CryptoError::Encrypt);
  return sealed;
}

std::expected<std::vector<std::uint8_t>, CryptoError> decrypt(
    const StorageKey& key, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kOverheadBytes || sealed.size() > kMaxSealedBytes)
    return std::unexpected(CryptoError::Decrypt);
  detail::ensure_sodium();

  std::vector<std::uint8_t> plaintext(sealed.size() - kOverheadBytes);
  unsigned long long written = 0;
  // libsodium verifies the tag in constant time before it decrypts, and clears the output when
  // the tag does not match.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          plaintext.data(), &written, nullptr, sealed.data() + kNonceBytes,
          sealed.size() - kNonceBytes, nullptr, 0, sealed.data(), key.bytes().data()) != 0)
    return std::unexpected(CryptoError::Decrypt);
  return plaintext;
}

}  // namespace crypto
}  // namespace tq_security
