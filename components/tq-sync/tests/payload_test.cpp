#include "tq_sync/payload.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "tq_core/events.hpp"
#include "tq_core/time.hpp"
#include "tq_security/crypto.hpp"

namespace tq_sync {
namespace {

using tq_core::EventEnvelope;

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}
std::string text_of(const std::vector<std::uint8_t>& b) {
  return {b.begin(), b.end()};
}

EventEnvelope sample_envelope() {
  tq_core::ManualClock clock(*tq_core::Timestamp::from_unix(1'772'357'400, 250'000'000));
  auto device = tq_core::DeviceId::generate();
  return EventEnvelope::make(
      tq_core::events::TimerStarted{tq_core::TimeEntryId::generate(), 12, 34}, device, clock);
}

TEST(Payload, UnsealedBodyIsOneFrameOfTheEnvelopeJsonWithoutSizeOrChecksum) {
  const auto envelope = sample_envelope();
  const auto device = tq_core::DeviceId::generate();
  auto payload = encode_payload(envelope, device, 41, nullptr);
  ASSERT_TRUE(payload) << payload.error().to_string();
  EXPECT_EQ(payload->content_type, "application/zstd");
  EXPECT_EQ(payload->device_id, device);
  EXPECT_EQ(payload->sequence, 41u);

  const auto& body = payload->body;
  EXPECT_EQ(ZSTD_getFrameContentSize(body.data(), body.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  // The frame header descriptor (RFC 8878 3.1.1.1.1), after the 4-byte magic number: content
  // size flag and single-segment flag 0 (no size field), checksum flag 0, no dictionary id.
  ASSERT_GT(body.size(), 5u);
  const std::uint8_t descriptor = body[4];
  EXPECT_EQ(descriptor >> 6, 0) << "frame content size flag";
  EXPECT_EQ((descriptor >> 5) & 1, 0) << "single segment flag";
  EXPECT_EQ((descriptor >> 2) & 1, 0) << "content checksum flag";
  EXPECT_EQ(descriptor & 3, 0) << "dictionary id flag";
  EXPECT_EQ(ZSTD_findFrameCompressedSize(body.data(), body.size()), body.size()) << "one frame";

  // A standard one-shot decoder reads it too, given room since the header names no size.
  std::vector<std::uint8_t> out(1 << 16);
  const auto n = ZSTD_decompress(out.data(), out.size(), body.data(), body.size());
  ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(n);
  EXPECT_EQ(text_of(out), envelope.to_json_bytes());
}

TEST(Payload, TwoEncodingsOfOneEntryDifferOnlyInSequence) {
  const auto envelope = sample_envelope();
  const auto device = tq_core::DeviceId::generate();
  auto a = encode_payload(envelope, device, 1, nullptr);
  auto b = encode_payload(envelope, device, 2, nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, b->body);
  EXPECT_EQ(a->content_type, b->content_type);
  EXPECT_NE(a->sequence, b->sequence);
}

TEST(Payload, SealedBodyOpensToTheSameFrame) {
  const auto envelope = sample_envelope();
  const auto key = tq_security::crypto::generate_key();
  auto plain = encode_payload(envelope, tq_core::DeviceId(), 1, nullptr);
  auto sealed = encode_payload(envelope, tq_core::DeviceId(), 2, &key);
  auto again = encode_payload(envelope, tq_core::DeviceId(), 3, &key);
  ASSERT_TRUE(plain && sealed && again);
  EXPECT_EQ(sealed->content_type, "application/zstd+chacha20poly1305");
  ASSERT_EQ(sealed->body.size(), plain->body.size() + 12 + 16);

  auto opened = tq_security::crypto::decrypt(key, sealed->body);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain->body);
  auto json = zstd_decompress(*opened);
  ASSERT_TRUE(json);
  EXPECT_EQ(text_of(*json), envelope.to_json_bytes());

  // A fresh nonce each time.
  EXPECT_NE(std::vector(sealed->body.begin(), sealed->body.begin() + 12),
            std::vector(again->body.begin(), again->body.begin() + 12));
}

TEST(Zstd, DecodesConcatenatedFramesAndLargeContent) {
  std::string big;
  for (int i = 0; big.size() < (1u << 20); ++i) big += std::to_string(i * 7919) + ",";
  auto first = zstd_compress(bytes_of(big));
  auto second = zstd_compress(bytes_of("tail"));
  ASSERT_TRUE(first && second);
  auto both = *first;
  both.insert(both.end(), second->begin(), second->end());
  auto out = zstd_decompress(both);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(text_of(*out), big + "tail");

  auto empty_content = zstd_compress({});
  ASSERT_TRUE(empty_content);
  auto nothing = zstd_decompress(*empty_content);
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_TRUE(nothing->empty());
}

TEST(Zstd, RefusesInputThatDoesNotEndWithAFrame) {
  auto frame = zstd_compress(bytes_of(std::string(5000, 'a') + "some more text"));
  ASSERT_TRUE(frame);
  std::vector<std::uint8_t> cut(frame->begin(), frame->end() - 3);
  std::vector<std::uint8_t> header_only(frame->begin(), frame->begin() + 4);
  std::vector<std::uint8_t> trailing = *frame;
  trailing.push_back(0x42);

  for (const auto& input : {std::vector<std::uint8_t>{}, cut, header_only}) {
    auto out = zstd_decompress(input);
    ASSERT_FALSE(out) << input.size();
    EXPECT_EQ(out.error(), "incomplete frame") << input.size();
  }
  EXPECT_FALSE(zstd_decompress(trailing)) << "a byte after the frame starts no frame";
  EXPECT_FALSE(zstd_decompress(bytes_of("not zstd at all")));
}

}  // namespace
}  // namespace tq_sync
