#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

namespace tq_core::async {

namespace detail {
class RwLockState;
}

// A read-write lock for coroutines: many readers or one writer. Requests are served in arrival
// order, so a waiting writer is not starved: readers that arrive after it wait behind it, and the
// readers queued together between two writers are admitted together.
//
// Cancellation and execution-context shutdown behave as for AsyncMutex: a cancelled waiter leaves
// the queue, and a lock already handed to it is released again at once.
class AsyncRwLock {
 public:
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
    friend class AsyncRwLock;
    Guard(std::shared_ptr<detail::RwLockState> state, bool writer)
        : state_(std::move(state)), writer_(writer) {}
    std::shared_ptr<detail::RwLockState> state_;
    bool writer_ = false;
  };
  using ReadGuard = Guard;
  using WriteGuard = Guard;

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

  // Shared access. Throws asio::system_error(operation_aborted) when cancelled while waiting.
  asio::awaitable<ReadGuard> read();
  // Exclusive access. Throws asio::system_error(operation_aborted) when cancelled while waiting.
  asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  std::size_t waiters() const;

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

}  // namespace tq_core::async
