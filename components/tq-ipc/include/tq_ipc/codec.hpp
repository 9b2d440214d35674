#pragma once

// One message as one frame on a local byte stream: a 4-byte big-endian body length, then the
// body, the message as compact JSON. The codec keeps no state; a stream carries one whole frame
// at a time in each direction, and after any error its position is undefined (the caller ends
// the connection). The stream is any Asio byte stream: the local socket on Linux, the named
// pipe's handle on Windows; the same frame code runs on both.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tq_core/async/as_tuple.hpp"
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
  // A write that accepted none of the bytes it was given: "write zero".
  static IpcError write_zero();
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

// Told how a frame moves on the stream, so that a caller can hold its peer to a pace (the agent
// closes a connection that idles or stalls). Called on the stream's executor.
class Progress {
 public:
  // The reader waits for the first byte of the next frame.
  virtual void frame_awaited() = 0;
  // Bytes of the current frame were read or written, or a write begins.
  virtual void bytes_moved() = 0;
  // Nothing could be moved at once: the next step waits for the peer.
  virtual void waiting() {}
  // The body being read needs `bytes` more memory than its buffer holds (its first step of
  // first 16 KiB aside). False refuses: the read fails as out of memory and the body is dropped.
  virtual bool body_grows(std::size_t bytes) {
    (void)bytes;
    return true;
  }

 protected:
  ~Progress() = default;
};

namespace detail {
// A peer that closed its end, also one that left our last bytes unread, ends the stream; so does
// a named pipe whose other end is gone.
bool is_end_of_stream(const std::error_code& ec);
using tq_core::async::kAwait;
// The body's buffer starts at this size (or the body's, when that is smaller) and doubles.
inline constexpr std::size_t kFirstBodyStep = 16 * 1024;

// A stream in non-blocking mode (a socket) is first asked without waiting. An asynchronous read
// or write that could be done at once still completes through the executor's queue, waking
// another thread for it; on a request whose bytes are already there (a new connection's first
// frame) or a reply that fits the socket's buffer, those hand-offs were most of the cost.
// Streams without the mode (a named pipe's handle) always take the asynchronous road.
template <typename Stream>
concept Pollable = requires(Stream& s, const asio::mutable_buffer& in,
                            const std::array<asio::const_buffer, 2>& out, std::error_code& ec) {
  { s.non_blocking() } -> std::convertible_to<bool>;
  s.read_some(in, ec);
  s.write_some(out, ec);
};

inline bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

template <typename Stream>
asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(Stream& stream,
                                                                    asio::mutable_buffer buffer,
                                                                    Progress* progress) {
  if constexpr (Pollable<Stream>) {
    if (stream.non_blocking()) {
      std::error_code ec;
      const std::size_t n = stream.read_some(buffer, ec);
      if (!would_block(ec)) co_return std::tuple{ec, n};
    }
  }
  if (progress) progress->waiting();
  co_return co_await stream.async_read_some(buffer, kAwait);
}

template <typename Stream>
asio::awaitable<std::tuple<std::error_code, std::size_t>> write_some(
    Stream& stream, const std::array<asio::const_buffer, 2>& buffers, Progress* progress) {
  if constexpr (Pollable<Stream>) {
    if (stream.non_blocking()) {
      std::error_code ec;
      const std::size_t n = stream.write_some(buffers, ec);
      if (!would_block(ec)) co_return std::tuple{ec, n};
    }
  }
  if (progress) progress->waiting();
  co_return co_await stream.async_write_some(buffers, kAwait);
}
}  // namespace detail

// Reads one frame and returns its body, reading nothing beyond it. A length above
// MAX_FRAME_BYTES fails with TooLarge before any body byte is read. The body's buffer grows as
// its bytes arrive (to at most twice what has arrived), so an announced length costs nothing
// until the peer sends it; each growth is first offered to `progress` (body_grows), which may
// refuse it.
template <typename Stream>
asio::awaitable<IpcResult<std::string>> read_frame_bytes(Stream& stream,
                                                         Progress* progress = nullptr) {
  if (progress) progress->frame_awaited();
  std::array<unsigned char, 4> prefix{};
  std::size_t got = 0;
  while (got < prefix.size()) {
    auto [ec, n] = co_await detail::read_some(
        stream, asio::buffer(prefix.data() + got, prefix.size() - got), progress);
    if (ec) {
      if (detail::is_end_of_stream(ec)) co_return std::unexpected(IpcError::unexpected_eof());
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
  std::string body(std::min<std::size_t>(length, detail::kFirstBodyStep), '\0');
  got = 0;
  while (got < length) {
    if (got == body.size()) {
      const std::size_t next = std::min<std::size_t>(length, body.size() * 2);
      if (progress && !progress->body_grows(next - body.size()))
        co_return std::unexpected(
            IpcError::transport(std::make_error_code(std::errc::not_enough_memory)));
      body.resize(next);
    }
    auto [ec, n] = co_await detail::read_some(
        stream, asio::buffer(body.data() + got, body.size() - got), progress);
    if (ec) {
      if (detail::is_end_of_stream(ec)) co_return std::unexpected(IpcError::early_eof());
      co_return std::unexpected(IpcError::transport(ec));
    }
    got += n;
    if (progress) progress->bytes_moved();
  }
  co_return body;
}

// Writes one frame around `body`. A body above MAX_FRAME_BYTES is refused with TooLarge and
// nothing is written: no reader would accept it, and its length may not even fit the prefix.
template <typename Stream>
asio::awaitable<IpcResult<void>> write_frame_bytes(Stream& stream, std::string_view body,
                                                   Progress* progress = nullptr) {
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
    auto [ec, n] = co_await detail::write_some(stream, rest, progress);
    if (ec) co_return std::unexpected(IpcError::transport(ec));
    if (n == 0) co_return std::unexpected(IpcError::write_zero());
    for (auto& part : rest) {
      const std::size_t done = std::min(n, part.size());
      part += done;
      n -= done;
    }
    if (progress) progress->bytes_moved();
  }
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
asio::awaitable<IpcResult<T>> read_frame(Stream& stream, Progress* progress = nullptr) {
  auto body = co_await read_frame_bytes(stream, progress);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return decode_body<T>(*body);
}

// Writes one frame holding `message`. Pass a named value: g++ 12 mishandles temporaries made
// inside a co_await expression.
template <typename Stream, typename T>
asio::awaitable<IpcResult<void>> write_frame(Stream& stream, const T& message,
                                             Progress* progress = nullptr) {
  const std::string body = encode_body(message);
  co_return co_await write_frame_bytes(stream, body, progress);
}

}  // namespace codec
}  // namespace tq_ipc
