#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

namespace tq_core::async {

namespace detail {
class MutexState;
}

// A mutex for coroutines: waiting for it suspends the coroutine, never a thread, so it may be held
// across co_await (unlike a std::mutex). The lock is granted first come, first served.
//
// A waiter whose coroutine is cancelled (per-operation cancellation of any type, e.g. the losing
// side of `a || b`) leaves the queue and gets operation_aborted; if the lock had already been
// handed to it, the lock passes on to the next waiter. The same holds when the waiter's execution
// context shuts down while it waits. The mutex must outlive its waiters; a guard may outlive it.
//
// As everywhere in Asio, a cancellation must be emitted on the waiting coroutine's own executor:
// run coroutines that use `||` on a strand (Runtime::executor() gives one) or a single thread.
class AsyncMutex {
 public:
  // Owns the lock until destroyed, moved from or unlock()ed.
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits for the lock. Throws asio::system_error(operation_aborted) when cancelled while waiting.
  asio::awaitable<Guard> lock();
  // The lock if it is free and nobody waits for it.
  std::optional<Guard> try_lock();

  // How many coroutines wait (for tests and diagnostics).
  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace tq_core::async
