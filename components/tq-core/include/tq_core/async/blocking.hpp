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
//
// g++ 12 destroys a closure or aggregate temporary twice when it is created inside a co_await
// expression (a double free when it owns memory). Bind such a function object to a named local
// before awaiting: `auto step = [text = std::move(text)] {...}; co_await run_blocking(pool,
// std::move(step));`. The tasks below are named for the same reason.
template <typename Executor, typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(Executor executor, F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<void> {
      fn();
      co_return;
    };
    co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
  } else {
    // Wrapped in optional so that results without a default constructor can travel through
    // co_spawn's completion, which needs one.
    auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<std::optional<R>> {
      co_return std::optional<R>(fn());
    };
    std::optional<R> result =
        co_await asio::co_spawn(executor, std::move(task), asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace tq_core::async
