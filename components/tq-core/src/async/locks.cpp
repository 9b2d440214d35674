#include <mutex>
#include <utility>
#include <vector>

#include "tq_core/async/detail/waiter.hpp"
#include "tq_core/async/mutex.hpp"
#include "tq_core/async/rw_lock.hpp"

namespace tq_core::async {
namespace detail {

class MutexState final : public WaitOwner {
 public:
  bool try_lock() {
    std::lock_guard guard(lock_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void unlock() {
    WaitNodePtr next;
    {
      std::lock_guard guard(lock_);
      next = queue_.pop_granted();
      // Handed over directly, so nobody can slip in between two waiters.
      if (!next) locked_ = false;
    }
    if (next) WaitNode::deliver(std::move(next));
  }

  std::size_t waiters() const {
    std::lock_guard guard(lock_);
    return queue_.size();
  }

  bool grant_or_enqueue(const WaitNodePtr& node) override {
    std::lock_guard guard(lock_);
    // While the mutex is free nobody waits: unlock() hands it straight to the first waiter.
    if (!locked_) {
      locked_ = true;
      return true;
    }
    queue_.push(node);
    return false;
  }

  void withdraw(WaitNode& node) override {
    std::lock_guard guard(lock_);
    queue_.erase(node);
  }

  void hand_back(WaitNode&) override { unlock(); }

 private:
  mutable std::mutex lock_;
  bool locked_ = false;
  WaitQueue queue_;
};

class RwLockState final : public WaitOwner {
 public:
  static constexpr std::uint64_t kReader = 0;
  static constexpr std::uint64_t kWriter = 1;

  bool try_acquire(bool writer) {
    std::lock_guard guard(lock_);
    return acquire_now(writer);
  }

  void release(bool writer) {
    std::vector<WaitNodePtr> granted;
    {
      std::lock_guard guard(lock_);
      if (writer)
        writer_ = false;
      else
        --readers_;
      admit(granted);
    }
    for (auto& node : granted) WaitNode::deliver(std::move(node));
  }

  std::size_t waiters() const {
    std::lock_guard guard(lock_);
    return queue_.size();
  }

  bool grant_or_enqueue(const WaitNodePtr& node) override {
    std::lock_guard guard(lock_);
    if (acquire_now(node->tag() == kWriter)) return true;
    queue_.push(node);
    return false;
  }

  void withdraw(WaitNode& node) override {
    std::vector<WaitNodePtr> granted;
    {
      std::lock_guard guard(lock_);
      queue_.erase(node);
      // A writer leaving the front may free the readers queued behind it.
      admit(granted);
    }
    for (auto& n : granted) WaitNode::deliver(std::move(n));
  }

  void hand_back(WaitNode& node) override { release(node.tag() == kWriter); }

 private:
  // Only when nobody waits: a newcomer never overtakes a queued request.
  bool acquire_now(bool writer) {
    if (writer_ || queue_.has_waiters()) return false;
    if (writer) {
      if (readers_ > 0) return false;
      writer_ = true;
    } else {
      ++readers_;
    }
    return true;
  }

  // Grants the front of the queue what the current holders allow: one writer once nobody holds
  // the lock, or every reader up to the next queued writer.
  void admit(std::vector<WaitNodePtr>& granted) {
    if (writer_) return;
    const auto is_writer = [](const WaitNode& n) { return n.tag() == kWriter; };
    const auto is_reader = [](const WaitNode& n) { return n.tag() == kReader; };
    if (readers_ == 0) {
      if (auto node = queue_.pop_granted_if(is_writer)) {
        writer_ = true;
        granted.push_back(std::move(node));
        return;
      }
    }
    while (auto node = queue_.pop_granted_if(is_reader)) {
      ++readers_;
      granted.push_back(std::move(node));
    }
  }

  mutable std::mutex lock_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  WaitQueue queue_;
};

}  // namespace detail

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (auto state = std::move(state_)) state->unlock();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!state_->try_lock()) return std::nullopt;
  return Guard(state_);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  if (state->try_lock()) co_return Guard(std::move(state));
  co_await detail::park(state);
  // The lock was handed over with the wake-up; from here it is owned by the guard.
  co_return Guard(std::move(state));
}

std::size_t AsyncMutex::waiters() const {
  return state_->waiters();
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwLockState>()) {}
AsyncRwLock::~AsyncRwLock() = default;

AsyncRwLock::Guard& AsyncRwLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    writer_ = other.writer_;
  }
  return *this;
}

void AsyncRwLock::Guard::unlock() {
  if (auto state = std::move(state_)) state->release(writer_);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  if (!state_->try_acquire(false)) return std::nullopt;
  return Guard(state_, false);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  if (!state_->try_acquire(true)) return std::nullopt;
  return Guard(state_, true);
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  auto state = state_;
  if (!state->try_acquire(false)) co_await detail::park(state, detail::RwLockState::kReader);
  co_return Guard(std::move(state), false);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  auto state = state_;
  if (!state->try_acquire(true)) co_await detail::park(state, detail::RwLockState::kWriter);
  co_return Guard(std::move(state), true);
}

std::size_t AsyncRwLock::waiters() const {
  return state_->waiters();
}

}  // namespace tq_core::async
