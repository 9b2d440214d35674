#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace tq_core::async {

namespace detail {
struct NoValue {};
}  // namespace detail

// Runs `fn` on `executor` (a blocking pool, or a strand of one for work that must run one at a
// time in request order) and resumes the awaiting coroutine on its own executor with the result.
// The work is handed over before the caller can give up: a caller that is cancelled or destroyed
// while waiting does not stop it, it only loses the result. The step is therefore posted as it
// is, with no cancellation slot: co_spawn would connect it to the caller's slot and abort it while
// it still waited in the queue. Exceptions thrown by `fn` are rethrown in the caller.
//
// The caller's execution context counts the operation as outstanding work until the result has
// been delivered, and that count is released on the caller's own executor, never on the blocking
// thread: a context may be destroyed as soon as its run() has returned, and a pool thread that
// still released work there afterwards would touch freed memory.
//
// g++ 12 destroys a closure or aggregate temporary twice when it is created inside a co_await
// expression (a double free when it owns memory). Bind such a function object to a named local
// before awaiting: `auto step = [text = std::move(text)] {...}; co_await run_blocking(pool,
// std::move(step));`. The operation below is named for the same reason.
template <typename Executor, typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(Executor executor, F fn) {
  using R = std::invoke_result_t<F&>;
  // Wrapped in optional so that results without a default constructor can travel through the
  // completion, which needs one.
  using Value = std::optional<std::conditional_t<std::is_void_v<R>, detail::NoValue, R>>;
  auto initiate = [executor](auto handler, F step) {
    auto home = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    asio::post(executor, [step = std::move(step), handler = std::move(handler),
                          home = std::move(home)]() mutable {
      Value value;
      std::exception_ptr failure;
      try {
        if constexpr (std::is_void_v<R>) {
          step();
          value.emplace();
        } else {
          value.emplace(step());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      const auto target = asio::prefer(home, asio::execution::outstanding_work.untracked);
      // The failure moves on whole: a copy left here would let this thread drop the exception's
      // last reference while the caller still reads it, ordered only by the atomic count inside
      // the uninstrumented C++ runtime, which ThreadSanitizer cannot see.
      asio::post(target, [handler = std::move(handler), home = std::move(home),
                          failure = std::move(failure), value = std::move(value)]() mutable {
        const auto work = std::move(home);  // released here, after the caller has resumed
        std::move(handler)(failure, std::move(value));
      });
    });
  };
  auto operation =
      asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Value)>(
          std::move(initiate), asio::use_awaitable, std::move(fn));
  Value value = co_await std::move(operation);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace tq_core::async
