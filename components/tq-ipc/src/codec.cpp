#include "tq_ipc/codec.hpp"

#include <algorithm>
#include <array>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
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

// The body's buffer starts at this size (or the body's, when that is smaller) and doubles.
constexpr std::size_t kFirstBodyStep = 16 * 1024;

}  // namespace

asio::awaitable<IpcResult<std::string>> read_frame_bytes(Stream& stream, Progress* progress) {
  if (progress) progress->frame_awaited();
  std::array<unsigned char, 4> prefix{};
  std::size_t got = 0;
  while (got < prefix.size()) {
    auto [ec, n] = co_await stream.async_read_some(
        asio::buffer(prefix.data() + got, prefix.size() - got), kAwait);
    if (ec) {
      if (is_end_of_stream(ec)) co_return std::unexpected(IpcError::unexpected_eof());
      co_return std::unexpected(IpcError::transport(ec));
    }
    got += n;
    if (progress) progress->bytes_moved();
  }
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length > MAX_FRAME_BYTES) co_return std::unexpected(IpcError::too_large(length));

  // Grown as the bytes come, never ahead of them by more than what has come already: a peer that
  // announces 16 MiB and sends nothing costs the first step only.
  std::string body(std::min<std::size_t>(length, kFirstBodyStep), '\0');
  got = 0;
  while (got < length) {
    if (got == body.size()) body.resize(std::min<std::size_t>(length, body.size() * 2));
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(body.data() + got, body.size() - got), kAwait);
    if (ec) {
      if (is_end_of_stream(ec)) co_return std::unexpected(IpcError::early_eof());
      co_return std::unexpected(IpcError::transport(ec));
    }
    got += n;
    if (progress) progress->bytes_moved();
  }
  co_return body;
}

asio::awaitable<IpcResult<void>> write_frame_bytes(Stream& stream, std::string_view body,
                                                   Progress* progress) {
  if (body.size() > MAX_FRAME_BYTES) co_return std::unexpected(IpcError::too_large(body.size()));
  const auto length = static_cast<std::uint32_t>(body.size());
  const std::array<unsigned char, 4> prefix = {
      static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  // Prefix and body leave in gathered writes (one system call for a small frame), each step
  // reported to the pace keeper.
  if (progress) progress->bytes_moved();
  std::array<asio::const_buffer, 2> rest = {asio::buffer(prefix), asio::buffer(body)};
  while (asio::buffer_size(rest) > 0) {
    auto [ec, n] = co_await stream.async_write_some(rest, kAwait);
    if (ec) co_return std::unexpected(IpcError::transport(ec));
    if (n == 0)
      co_return std::unexpected(IpcError::transport(std::make_error_code(std::errc::io_error)));
    for (auto& part : rest) {
      const std::size_t done = std::min(n, part.size());
      part += done;
      n -= done;
    }
    if (progress) progress->bytes_moved();
  }
  co_return IpcResult<void>{};
}

}  // namespace codec
}  // namespace tq_ipc
