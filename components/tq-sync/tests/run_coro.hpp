#pragma once

// Runs one coroutine to its end on a private io_context, for tests of code that does not need a
// runtime of its own.

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace tq_sync::testing {

template <typename T>
T run_coro(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    if (e)
      error = e;
    else
      result.emplace(std::move(value));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace tq_sync::testing
