#include "tq_security/crypto.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "tq_core/diag.hpp"

namespace tq_security::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

static_assert(!std::is_copy_constructible_v<StorageKey> && !std::is_copy_assignable_v<StorageKey>);

Bytes hex(std::string_view text) {
  Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    i += 2;
  }
  return out;
}

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

StorageKey key_of(const Bytes& bytes) {
  return StorageKey(std::span<const std::uint8_t, StorageKey::kBytes>(bytes.data(), 32));
}

// RFC 8439 section 2.8.2. The vector carries 12 bytes of associated data, which our blobs never
// have; key, nonce, plaintext, ciphertext and the one-time Poly1305 key do not depend on it.
const Bytes kRfcKey = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const Bytes kRfcNonce = hex("070000004041424344454647");
const Bytes kRfcAad = hex("50515253c0c1c2c3c4c5c6c7");
const Bytes kRfcPlaintext = text_bytes(
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.");
const Bytes kRfcOneTimeKey =
    hex("7bac2b252db447af09b67a55a4e955840ae1d6731075d9eb2a9375783ed553ff");
const Bytes kRfcCiphertext =
    hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
        "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
        "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116");
const Bytes kRfcTag = hex("1ae10b594f09e26a7e902ecbd0600691");

// The AEAD tag of RFC 8439 section 2.8, built from the one-time key with the bare Poly1305
// primitive: aad, pad16, ciphertext, pad16, le64(aad length), le64(ciphertext length).
Bytes aead_tag(const Bytes& one_time_key, const Bytes& aad, const Bytes& ciphertext) {
  Bytes mac_data;
  auto pad16 = [&] { mac_data.resize((mac_data.size() + 15) / 16 * 16, 0); };
  auto le64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) mac_data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  mac_data.insert(mac_data.end(), aad.begin(), aad.end());
  pad16();
  mac_data.insert(mac_data.end(), ciphertext.begin(), ciphertext.end());
  pad16();
  le64(aad.size());
  le64(ciphertext.size());
  Bytes tag(16);
  crypto_onetimeauth_poly1305(tag.data(), mac_data.data(), mac_data.size(), one_time_key.data());
  return tag;
}

Bytes concat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

TEST(Cipher, RfcVectorOpensWhenLaidOutAsABlob) {
  // The tag builder must reproduce the RFC's own tag before its empty-data tag is trusted.
  ASSERT_EQ(aead_tag(kRfcOneTimeKey, kRfcAad, kRfcCiphertext), kRfcTag);

  const Bytes tag = aead_tag(kRfcOneTimeKey, {}, kRfcCiphertext);
  const Bytes blob = concat({&kRfcNonce, &kRfcCiphertext, &tag});
  auto opened = decrypt(key_of(kRfcKey), blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, kRfcPlaintext);
}

TEST(Cipher, SealedBlobsOpenWithAPlainRfcImplementation) {
  const auto key = key_of(kRfcKey);
  auto sealed = encrypt(key, kRfcPlaintext);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), kRfcPlaintext.size() + 28);

  // Read as nonce ‖ ciphertext ‖ tag by the bare construction.
  const Bytes nonce(sealed->begin(), sealed->begin() + 12);
  const Bytes ciphertext(sealed->begin() + 12, sealed->end() - 16);
  const Bytes tag(sealed->end() - 16, sealed->end());
  Bytes block0(32);
  crypto_stream_chacha20_ietf(block0.data(), block0.size(), nonce.data(), kRfcKey.data());
  EXPECT_EQ(aead_tag(block0, {}, ciphertext), tag);
  Bytes plain(ciphertext.size());
  crypto_stream_chacha20_ietf_xor_ic(plain.data(), ciphertext.data(), ciphertext.size(),
                                     nonce.data(), 1, kRfcKey.data());
  EXPECT_EQ(plain, kRfcPlaintext);
}

TEST(Cipher, EveryPlaintextLengthRoundTripsWithAFreshNonce) {
  const auto key = generate_key();
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 64u, 1000u}) {
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    auto a = encrypt(key, plain);
    auto b = encrypt(key, plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), n + 28);
    EXPECT_FALSE(std::equal(a->begin(), a->begin() + 12, b->begin())) << n;
    for (const auto* blob : {&*a, &*b}) {
      auto opened = decrypt(key, *blob);
      ASSERT_TRUE(opened) << n;
      EXPECT_EQ(*opened, plain);
    }
  }
}

TEST(Cipher, AnyAlterationOrWrongKeyFailsToOpen) {
  const auto key = generate_key();
  const Bytes plain = text_bytes("{\"type\":\"active_window\",\"title\":\"x\"}");
  const Bytes blob = encrypt(key, plain).value();

  for (std::size_t bit = 0; bit < blob.size() * 8; ++bit) {
    Bytes changed = blob;
    changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto opened = decrypt(key, changed);
    ASSERT_FALSE(opened) << "bit " << bit;
    EXPECT_EQ(opened.error(), CryptoError::Decrypt);
  }

  Bytes shorter(blob.begin(), blob.end() - 1);
  Bytes longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(decrypt(key, shorter));
  EXPECT_FALSE(decrypt(key, longer));
  EXPECT_FALSE(decrypt(generate_key(), blob));
}

TEST(Cipher, LengthsOutsideTheFormatAreRefusedBeforeAnyWork) {
  const auto key = generate_key();
  for (std::size_t m : {0u, 1u, 12u, 27u}) {
    auto opened = decrypt(key, Bytes(m, 0));
    ASSERT_FALSE(opened) << m;
    EXPECT_EQ(opened.error(), CryptoError::Decrypt);
  }

  // Only the length of these spans is looked at; the bytes behind them are never read. Without
  // the check libsodium would abort the process on the plaintext, or read far past the blob.
  const std::uint8_t byte = 0;
  auto huge = [&](std::uint64_t n) { return std::span<const std::uint8_t>(&byte, n); };
  auto sealed = encrypt(key, huge(kMaxPlaintextBytes + 1));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), CryptoError::Encrypt);
  EXPECT_EQ(kMaxPlaintextBytes + 1, 274'877'906'880u);
  auto opened = decrypt(key, huge(kMaxSealedBytes + 1));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), CryptoError::Decrypt);
  EXPECT_EQ(kMaxSealedBytes, 274'877'906'907u);
}

TEST(StorageKey, BytesAreZeroedWhenMovedFromOrReleasedAndNeverShown) {
  Bytes raw(32);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i + 1);

  StorageKey original = key_of(raw);
  StorageKey moved = std::move(original);
  EXPECT_TRUE(std::equal(moved.bytes().begin(), moved.bytes().end(), raw.begin()));
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is part of the promise.
  EXPECT_TRUE(std::all_of(original.bytes().begin(), original.bytes().end(),
                          [](std::uint8_t b) { return b == 0; }));

  alignas(StorageKey) std::array<std::uint8_t, sizeof(StorageKey)> storage{};
  StorageKey* placed =
      std::construct_at(reinterpret_cast<StorageKey*>(storage.data()), key_of(raw));
  EXPECT_EQ(tq_core::diag::to_debug_string(*placed), "StorageKey(<redacted>)");
  std::destroy_at(placed);
  EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace tq_security::crypto
