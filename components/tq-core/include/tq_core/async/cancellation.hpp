#pragma once

#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

namespace tq_core::async {

namespace detail {
class CancellationState;
}

// A one-shot stop signal: set once, from any thread, and awaited by any number of coroutines.
// Copies share one signal, so the side that stops something and the task being stopped each keep
// one. Setting it again has no further effect.
class CancellationToken {
 public:
  CancellationToken();
  // Copies only (a move copies too), so that no token is ever left empty.
  CancellationToken(const CancellationToken&) = default;
  CancellationToken& operator=(const CancellationToken&) = default;

  void cancel();
  bool is_cancelled() const;
  // Completes once the token is cancelled (at once if it already is). Throws
  // asio::system_error(operation_aborted) when the waiting coroutine itself is cancelled.
  asio::awaitable<void> cancelled() const;

  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace tq_core::async
