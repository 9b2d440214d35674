#pragma once

#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

namespace tq_core::async {

namespace detail {
class NotifyState;
}

// A wake-up signal that stores at most one wake-up. notify_one() releases the longest-waiting
// coroutine, or, when nobody waits, stores the wake-up for the next notified(); wake-ups given
// while one is stored add nothing. Callable from any thread.
//
// A waiter cancelled before it resumes does not consume the wake-up: it passes to the next waiter
// or is stored again. (When notified() is one side of `a || b` on a multi-threaded executor, run
// the coroutine on a strand: otherwise both sides may finish at once and the operator drops the
// side that finished second, wake-up included.)
class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  void notify_one();
  // Completes once a wake-up is there, consuming it. Throws asio::system_error(operation_aborted)
  // when cancelled while waiting.
  asio::awaitable<void> notified();

  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace tq_core::async
