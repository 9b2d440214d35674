#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "tq_core/async/cancellation.hpp"
#include "tq_core/async/detail/waiter.hpp"
#include "tq_core/async/notify.hpp"

namespace tq_core::async {
namespace detail {

class NotifyState final : public WaitOwner {
 public:
  void notify_one() {
    WaitNodePtr next;
    {
      std::lock_guard guard(lock_);
      next = queue_.pop_granted();
      if (!next) stored_ = true;
    }
    if (next) WaitNode::deliver(std::move(next));
  }

  bool try_take() {
    std::lock_guard guard(lock_);
    return std::exchange(stored_, false);
  }

  std::size_t waiters() const {
    std::lock_guard guard(lock_);
    return queue_.size();
  }

  bool grant_or_enqueue(const WaitNodePtr& node) override {
    std::lock_guard guard(lock_);
    if (std::exchange(stored_, false)) return true;
    queue_.push(node);
    return false;
  }

  void withdraw(WaitNode& node) override {
    std::lock_guard guard(lock_);
    queue_.erase(node);
  }

  // A wake-up its waiter did not take is given again.
  void hand_back(WaitNode&) override { notify_one(); }

 private:
  mutable std::mutex lock_;
  bool stored_ = false;
  WaitQueue queue_;
};

class CancellationState final : public WaitOwner {
 public:
  void cancel() {
    std::vector<WaitNodePtr> woken;
    {
      std::lock_guard guard(lock_);
      if (cancelled_.exchange(true)) return;
      while (auto node = queue_.pop_granted()) woken.push_back(std::move(node));
    }
    for (auto& node : woken) WaitNode::deliver(std::move(node));
  }

  bool is_cancelled() const { return cancelled_.load(); }

  std::size_t waiters() const {
    std::lock_guard guard(lock_);
    return queue_.size();
  }

  bool grant_or_enqueue(const WaitNodePtr& node) override {
    std::lock_guard guard(lock_);
    if (cancelled_.load()) return true;
    queue_.push(node);
    return false;
  }

  void withdraw(WaitNode& node) override {
    std::lock_guard guard(lock_);
    queue_.erase(node);
  }

  // Nothing was consumed: the token stays set for everyone.
  void hand_back(WaitNode&) override {}

 private:
  mutable std::mutex lock_;
  std::atomic<bool> cancelled_{false};
  WaitQueue queue_;
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  state_->notify_one();
}

asio::awaitable<void> Notify::notified() {
  auto state = state_;
  if (!state->try_take()) co_await detail::park(state);
}

std::size_t Notify::waiters() const {
  return state_->waiters();
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancellationState>()) {}

void CancellationToken::cancel() {
  state_->cancel();
}

bool CancellationToken::is_cancelled() const {
  return state_->is_cancelled();
}

asio::awaitable<void> CancellationToken::cancelled() const {
  auto state = state_;
  if (state->is_cancelled()) co_return;
  co_await detail::park(state);
}

std::size_t CancellationToken::waiters() const {
  return state_->waiters();
}

}  // namespace tq_core::async
