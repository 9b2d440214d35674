#include "tq_ipc/codec.hpp"

#include <array>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "tq_core/io_error.hpp"

namespace tq_ipc {

IpcError IpcError::transport(std::error_code code) {
  return IpcError(Kind::Transport, code, tq_core::system_error_text(code), 0);
}

IpcError IpcError::unexpected_eof() {
  return IpcError(Kind::Transport, asio::error::eof, "unexpected end of file", 0);
}

IpcError IpcError::early_eof() {
  return IpcError(Kind::Transport, asio::error::eof, "early eof", 0);
}

IpcError IpcError::deserialize(std::string json_error) {
  return IpcError(Kind::Deserialize, {}, std::move(json_error), 0);
}

IpcError IpcError::too_large(std::uint64_t length) {
  return IpcError(Kind::TooLarge, {}, {}, length);
}

std::string IpcError::to_string() const {
  switch (kind_) {
    case Kind::Transport:
      return fmt::format("IPC transport error: {}", detail_);
    case Kind::Deserialize:
      return fmt::format("IPC message deserialization failed: {}", detail_);
    case Kind::TooLarge:
      return fmt::format("IPC message of {} bytes exceeds the {}-byte limit", length_,
                         MAX_FRAME_BYTES);
  }
  return {};
}

namespace codec {
namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// A peer that closed its end, also one that left our last bytes unread, ends the stream.
bool is_end_of_stream(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

}  // namespace

asio::awaitable<IpcResult<std::string>> read_frame_bytes(Stream& stream) {
  std::array<unsigned char, 4> prefix{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(prefix), kAwait);
  if (ec) {
    if (is_end_of_stream(ec)) co_return std::unexpected(IpcError::unexpected_eof());
    co_return std::unexpected(IpcError::transport(ec));
  }
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length > MAX_FRAME_BYTES) co_return std::unexpected(IpcError::too_large(length));

  std::string body(length, '\0');
  if (length > 0) {
    auto [body_ec, got] = co_await asio::async_read(stream, asio::buffer(body), kAwait);
    if (body_ec) {
      if (is_end_of_stream(body_ec)) co_return std::unexpected(IpcError::early_eof());
      co_return std::unexpected(IpcError::transport(body_ec));
    }
  }
  co_return body;
}

asio::awaitable<IpcResult<void>> write_frame_bytes(Stream& stream, std::string_view body) {
  if (body.size() > MAX_FRAME_BYTES) co_return std::unexpected(IpcError::too_large(body.size()));
  const auto length = static_cast<std::uint32_t>(body.size());
  const std::array<unsigned char, 4> prefix = {
      static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  // Prefix and body leave in one gathered write: one system call for a small frame.
  const std::array<asio::const_buffer, 2> frame = {asio::buffer(prefix), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(stream, frame, kAwait);
  if (ec) co_return std::unexpected(IpcError::transport(ec));
  co_return IpcResult<void>{};
}

}  // namespace codec
}  // namespace tq_ipc
