#pragma once

// Both ends of a local stream socket on one io_context, and a way to run a coroutine on it to
// the end.

#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

namespace tq_ipc::testing {

struct SocketPair {
  asio::io_context io;
  asio::local::stream_protocol::socket near{io};
  asio::local::stream_protocol::socket far{io};

  SocketPair() { asio::local::connect_pair(near, far); }

  template <typename T>
  T run(asio::awaitable<T> task) {
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return done.get();
  }

  // Writes raw bytes to the far end (blocking; small amounts only).
  void send_raw(std::string_view bytes) { asio::write(far, asio::buffer(bytes)); }
};

inline std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(body);
  return out;
}

}  // namespace tq_ipc::testing
