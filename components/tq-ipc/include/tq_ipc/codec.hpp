#pragma once

// One message as one frame on a local byte stream: a 4-byte big-endian body length, then the
// body, the message as compact JSON. The codec keeps no state; a stream carries one whole frame
// at a time in each direction, and after any error its position is undefined (the caller ends
// the connection). The stream is any Asio byte stream: the local socket on Linux, the named
// pipe's handle on Windows; the same frame code runs on both.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tq_core/json/record.hpp"

namespace tq_ipc {

// The largest body a reader accepts (and, here, a writer sends): 16 MiB. It bounds what a peer
// can make a reader allocate per connection.
inline constexpr std::uint32_t MAX_FRAME_BYTES = 16'777'216;

// The codec's error. Its display texts are what the desktop shows when a request fails.
class IpcError {
 public:
  enum class Kind : std::uint8_t { Transport, Deserialize, TooLarge };

  // An I/O error of the stream, with the system's text and number ("... (os error 104)").
  static IpcError transport(std::error_code code);
  // The stream ended before the 4 length bytes were in: "unexpected end of file".
  static IpcError unexpected_eof();
  // The stream ended inside a body: "early eof".
  static IpcError early_eof();
  // A body that does not decode as the expected message, with the JSON reader's text.
  static IpcError deserialize(std::string json_error);
  // A body longer than MAX_FRAME_BYTES: announced by the peer, or handed to the writer.
  static IpcError too_large(std::uint64_t length);

  Kind kind() const { return kind_; }
  // Transport: the I/O error (end of stream is asio::error::eof).
  const std::error_code& io_error() const { return code_; }
  // Transport: the I/O error's text; Deserialize: the JSON error's text.
  const std::string& detail() const { return detail_; }
  // TooLarge: the body length.
  std::uint64_t length() const { return length_; }

  // "IPC transport error: {}", "IPC message deserialization failed: {}",
  // "IPC message of {} bytes exceeds the 16777216-byte limit".
  std::string to_string() const;

  friend bool operator==(const IpcError&, const IpcError&) = default;

 private:
  IpcError(Kind kind, std::error_code code, std::string detail, std::uint64_t length)
      : kind_(kind), code_(code), detail_(std::move(detail)), length_(length) {}

  Kind kind_;
  std::error_code code_;
  std::string detail_;
  std::uint64_t length_;
};

template <typename T>
using IpcResult = std::expected<T, IpcError>;

namespace codec {

namespace detail {
// A peer that closed its end, also one that left our last bytes unread, ends the stream; so does
// a named pipe whose other end is gone.
bool is_end_of_stream(const std::error_code& ec);
inline constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace detail

// Reads one frame and returns its body, reading nothing beyond it. A length above
// MAX_FRAME_BYTES fails with TooLarge before any body byte is read.
template <typename Stream>
asio::awaitable<IpcResult<std::string>> read_frame_bytes(Stream& stream) {
  std::array<unsigned char, 4> prefix{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(prefix), detail::kAwait);
  if (ec) {
    if (detail::is_end_of_stream(ec)) co_return std::unexpected(IpcError::unexpected_eof());
    co_return std::unexpected(IpcError::transport(ec));
  }
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length > MAX_FRAME_BYTES) co_return std::unexpected(IpcError::too_large(length));

  std::string body(length, '\0');
  if (length > 0) {
    auto [body_ec, got] = co_await asio::async_read(stream, asio::buffer(body), detail::kAwait);
    if (body_ec) {
      if (detail::is_end_of_stream(body_ec)) co_return std::unexpected(IpcError::early_eof());
      co_return std::unexpected(IpcError::transport(body_ec));
    }
  }
  co_return body;
}

// Writes one frame around `body`. A body above MAX_FRAME_BYTES is refused with TooLarge and
// nothing is written: no reader would accept it, and its length may not even fit the prefix.
template <typename Stream>
asio::awaitable<IpcResult<void>> write_frame_bytes(Stream& stream, std::string_view body) {
  if (body.size() > MAX_FRAME_BYTES) co_return std::unexpected(IpcError::too_large(body.size()));
  const auto length = static_cast<std::uint32_t>(body.size());
  const std::array<unsigned char, 4> prefix = {
      static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
      static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  // Prefix and body leave in one gathered write: one system call for a small frame.
  const std::array<asio::const_buffer, 2> frame = {asio::buffer(prefix), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(stream, frame, detail::kAwait);
  if (ec) co_return std::unexpected(IpcError::transport(ec));
  co_return IpcResult<void>{};
}

// The body as one JSON value of type T; white space may surround it, nothing else may follow.
template <typename T>
IpcResult<T> decode_body(std::string_view body) {
  auto value = tq_core::json::from_text<T>(body);
  if (!value) return std::unexpected(IpcError::deserialize(value.error().message()));
  return std::move(*value);
}

// The message as compact JSON.
template <typename T>
std::string encode_body(const T& message) {
  std::string body;
  body.reserve(128);
  tq_core::json::Writer writer(body);
  tq_core::json::write(writer, message);
  return body;
}

// Reads one frame holding a T.
template <typename T, typename Stream>
asio::awaitable<IpcResult<T>> read_frame(Stream& stream) {
  auto body = co_await read_frame_bytes(stream);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return decode_body<T>(*body);
}

// Writes one frame holding `message`. Pass a named value: g++ 12 mishandles temporaries made
// inside a co_await expression.
template <typename Stream, typename T>
asio::awaitable<IpcResult<void>> write_frame(Stream& stream, const T& message) {
  const std::string body = encode_body(message);
  co_return co_await write_frame_bytes(stream, body);
}

}  // namespace codec
}  // namespace tq_ipc
