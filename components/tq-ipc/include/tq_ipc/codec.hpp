#pragma once

// One message as one frame on a local byte stream: a 4-byte big-endian body length, then the
// body, the message as compact JSON. The codec keeps no state; a stream carries one whole frame
// at a time in each direction, and after any error its position is undefined (the caller ends
// the connection).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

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

using Stream = asio::local::stream_protocol::socket;

// Told how a frame moves on the stream, so that a caller can hold its peer to a pace (the agent
// closes a connection that idles or stalls). Called on the stream's executor.
class Progress {
 public:
  // The reader waits for the first byte of the next frame.
  virtual void frame_awaited() = 0;
  // Bytes of the current frame were read or written, or a write begins.
  virtual void bytes_moved() = 0;

 protected:
  ~Progress() = default;
};

// Reads one frame and returns its body, reading nothing beyond it. A length above
// MAX_FRAME_BYTES fails with TooLarge before any body byte is read. The body's buffer grows as
// its bytes arrive (to at most twice what has arrived), so an announced length costs nothing
// until the peer sends it.
asio::awaitable<IpcResult<std::string>> read_frame_bytes(Stream& stream,
                                                         Progress* progress = nullptr);
// Writes one frame around `body`. A body above MAX_FRAME_BYTES is refused with TooLarge and
// nothing is written: no reader would accept it, and its length may not even fit the prefix.
asio::awaitable<IpcResult<void>> write_frame_bytes(Stream& stream, std::string_view body,
                                                   Progress* progress = nullptr);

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
template <typename T>
asio::awaitable<IpcResult<T>> read_frame(Stream& stream, Progress* progress = nullptr) {
  auto body = co_await read_frame_bytes(stream, progress);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return decode_body<T>(*body);
}

// Writes one frame holding `message`. Pass a named value: g++ 12 mishandles temporaries made
// inside a co_await expression.
template <typename T>
asio::awaitable<IpcResult<void>> write_frame(Stream& stream, const T& message,
                                             Progress* progress = nullptr) {
  const std::string body = encode_body(message);
  co_return co_await write_frame_bytes(stream, body, progress);
}

}  // namespace codec
}  // namespace tq_ipc
