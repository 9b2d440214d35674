#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace tq_core::async {

// Runs `fn` on `executor` (a blocking pool, or a strand of one for work that must run one at a
// time in request order) and resumes the awaiting coroutine on its own executor with the result.
// The work is handed over before the caller can give up: a caller that is cancelled or destroyed
// while waiting does not stop it, it only loses the result. Exceptions thrown by `fn` are rethrown
// in the caller.
template <typename Executor, typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(Executor executor, F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        executor,
        [fn = std::move(fn)]() mutable -> asio::awaitable<void> {
          fn();
          co_return;
        },
        asio::use_awaitable);
  } else {
    // Wrapped in optional so that results without a default constructor can travel through
    // co_spawn's completion, which needs one.
    std::optional<R> result = co_await asio::co_spawn(
        executor,
        [fn = std::move(fn)]() mutable -> asio::awaitable<std::optional<R>> {
          co_return std::optional<R>(fn());
        },
        asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace tq_core::async
