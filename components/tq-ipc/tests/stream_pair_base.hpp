#pragma once

#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

namespace tq_ipc::testing {

// Both ends of a connected local stream on one io_context (the platform's stream_pair.hpp
// connects them), and a way to run a coroutine on it to the end.
template <typename Stream>
struct StreamPair {
  asio::io_context io;
  Stream near{io};
  Stream far{io};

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

}  // namespace tq_ipc::testing
