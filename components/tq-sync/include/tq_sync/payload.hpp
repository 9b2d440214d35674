#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tq_core/error.hpp"
#include "tq_core/events.hpp"
#include "tq_core/ids.hpp"

namespace tq_security {
class StorageKey;
}

namespace tq_sync {

inline constexpr std::string_view kContentTypeZstd = "application/zstd";
inline constexpr std::string_view kContentTypeSealed = "application/zstd+chacha20poly1305";

// One outbox entry on its way to a transport, which owns it once handed over. The body is one
// Zstandard frame of the envelope's JSON text, or that frame sealed (nonce ‖ ciphertext ‖ tag).
struct SyncPayload {
  std::string content_type;
  std::vector<std::uint8_t> body;
  tq_core::DeviceId device_id;
  // Drawn by the engine for each encoding attempt; unique within one process.
  std::uint64_t sequence = 0;
};

// One Zstandard frame at the default level, without checksum, dictionary or content size in the
// header. The error is the compressor's text.
std::expected<std::vector<std::uint8_t>, std::string> zstd_compress(
    std::span<const std::uint8_t> input);

// Decodes one or more Zstandard frames that follow one another; the input must end where a frame
// ends ("incomplete frame" otherwise, an empty input included). The error is the decoder's text.
std::expected<std::vector<std::uint8_t>, std::string> zstd_decompress(
    std::span<const std::uint8_t> input);

// The payload of one envelope: its JSON text compressed and, with a sync key, sealed. The
// device id and sequence are the engine's, copied as given.
tq_core::Result<SyncPayload> encode_payload(const tq_core::EventEnvelope& envelope,
                                            tq_core::DeviceId device_id, std::uint64_t sequence,
                                            const tq_security::StorageKey* sync_key);

}  // namespace tq_sync
