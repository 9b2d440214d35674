#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace tq_core::async {

namespace detail {
// The completion token of a step that no cancellation of its caller reaches.
inline auto detached_from_caller() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}
}  // namespace detail

// Runs `fn` on `executor` (a blocking pool, or a strand of one for work that must run one at a
// time in request order) and resumes the awaiting coroutine on its own executor with the result.
// The work is handed over before the caller can give up: a caller that is cancelled or destroyed
// while waiting does not stop it, it only loses the result. The step is therefore bound to an
// empty cancellation slot; co_spawn would otherwise connect it to the caller's slot and abort it
// while it still waits in the queue. Exceptions thrown by `fn` are rethrown in the caller.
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
    co_await asio::co_spawn(executor, std::move(task), detail::detached_from_caller());
  } else {
    // Wrapped in optional so that results without a default constructor can travel through
    // co_spawn's completion, which needs one.
    auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<std::optional<R>> {
      co_return std::optional<R>(fn());
    };
    std::optional<R> result =
        co_await asio::co_spawn(executor, std::move(task), detail::detached_from_caller());
    co_return std::move(*result);
  }
}

}  // namespace tq_core::async
