#include "tq_sync/payload.hpp"

#include <memory>

#include <zstd.h>

#include "tq_security/crypto.hpp"

namespace tq_sync {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

bool failed(std::size_t code, std::string& error) {
  if (!ZSTD_isError(code)) return false;
  error = ZSTD_getErrorName(code);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> zstd_compress(
    std::span<const std::uint8_t> input) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return std::unexpected("failed to create a compression context");
  std::string error;
  // Level 0 is the library's default level. The frame records neither its content size nor a
  // checksum, as a frame fed through the stream compressor would.
  if (failed(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 0), error) ||
      failed(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 0), error) ||
      failed(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0), error) ||
      failed(ZSTD_CCtx_loadDictionary(cctx.get(), nullptr, 0), error))
    return std::unexpected(std::move(error));

  std::vector<std::uint8_t> out(ZSTD_compressBound(input.size()));
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  for (;;) {
    const std::size_t remaining = ZSTD_compressStream2(cctx.get(), &dst, &in, ZSTD_e_end);
    if (failed(remaining, error)) return std::unexpected(std::move(error));
    if (remaining == 0) break;
    // The bound is normally enough in one pass; grow when the library asks for more.
    out.resize(out.size() + remaining);
    dst.dst = out.data();
    dst.size = out.size();
  }
  out.resize(dst.pos);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> zstd_decompress(
    std::span<const std::uint8_t> input) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return std::unexpected("failed to create a decompression context");
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  // The hint is 0 exactly when the last frame has been decoded and flushed completely.
  std::size_t hint = 1;
  std::string error;
  while (in.pos < in.size || hint != 0) {
    ZSTD_outBuffer dst{chunk.data(), chunk.size(), 0};
    const std::size_t before = in.pos;
    hint = ZSTD_decompressStream(dctx.get(), &dst, &in);
    if (failed(hint, error)) return std::unexpected(std::move(error));
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(dst.pos));
    // No input taken and no output made while input has run out: the frame was cut short.
    if (hint != 0 && in.pos == in.size && before == in.pos && dst.pos < dst.size)
      return std::unexpected("incomplete frame");
  }
  return out;
}

tq_core::Result<SyncPayload> encode_payload(const tq_core::EventEnvelope& envelope,
                                            tq_core::DeviceId device_id, std::uint64_t sequence,
                                            const tq_security::StorageKey* sync_key) {
  const std::string json = envelope.to_json_bytes();
  auto frame =
      zstd_compress(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  if (!frame)
    return std::unexpected(
        tq_core::DomainError::serialization("failed to compress sync payload: " + frame.error()));

  SyncPayload payload;
  payload.device_id = device_id;
  payload.sequence = sequence;
  if (sync_key) {
    auto sealed = tq_security::crypto::encrypt(*sync_key, *frame);
    if (!sealed)
      return std::unexpected(
          tq_core::DomainError::dependency_unavailable("sync encryption", "encrypt failed"));
    payload.content_type = kContentTypeSealed;
    payload.body = std::move(*sealed);
  } else {
    payload.content_type = kContentTypeZstd;
    payload.body = std::move(*frame);
  }
  return payload;
}

}  // namespace tq_sync
