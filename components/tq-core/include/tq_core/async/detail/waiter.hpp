#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include <asio/awaitable.hpp>

namespace tq_core::async::detail {

class WaitNode;
using WaitNodePtr = std::shared_ptr<WaitNode>;

// The shared state of a primitive that parks coroutines (a lock, a signal, the event bus). It is
// owned through a shared_ptr so that a cancellation arriving late, or a completion dropped by a
// stopped executor, can find out whether the primitive still exists.
//
// What a waiter waits for is granted under the owner's own std::mutex; the completion is always
// delivered later on the waiter's executor, never inline and never under that mutex.
class WaitOwner {
 public:
  virtual ~WaitOwner() = default;

  // Under the owner's lock: either grant the wait at once (return true) or push `node` on the
  // owner's queue (return false). `node->tag()` says what is wanted.
  virtual bool grant_or_enqueue(const WaitNodePtr& node) = 0;
  // Under the owner's lock: take a node whose coroutine was cancelled off the queue.
  virtual void withdraw(WaitNode& node) = 0;
  // A grant that its waiter never took (cancelled before it resumed, or its completion was
  // destroyed with its executor): the owner passes it on as if the waiter had released it.
  virtual void hand_back(WaitNode& node) = 0;
};

// Parks the calling coroutine on `owner` until the owner grants the wait. Throws
// asio::system_error(operation_aborted) when the coroutine is cancelled (any cancellation type)
// before it resumes; a grant that raced with that cancellation goes back to the owner. When the
// waiter's execution context shuts down while it is parked, the waiter is withdrawn and its
// coroutine destroyed, so it never blocks the others.
asio::awaitable<void> park(std::shared_ptr<WaitOwner> owner, std::uint64_t tag = 0);

// A FIFO of parked waiters. Not synchronised: used only under the owning primitive's lock.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  void push(const WaitNodePtr& node);
  void erase(WaitNode& node);
  // Whether anyone still waits; drops waiters whose cancellation is under way from the front.
  bool has_waiters() { return first_live() != nullptr; }
  // Counts waiters whose cancellation is under way too, which leave within moments.
  std::size_t size() const { return nodes_.size(); }

  // Takes the first waiter that can still be granted and marks it granted; nodes whose
  // cancellation is under way are dropped on the way. With a filter, stops (returning null)
  // when the first such waiter does not pass it. The caller delivers the node after unlocking.
  WaitNodePtr pop_granted();
  template <typename Pred>
  WaitNodePtr pop_granted_if(Pred pred) {
    while (WaitNode* front = first_live()) {
      if (!pred(static_cast<const WaitNode&>(*front))) return nullptr;
      if (auto node = take_front()) return node;
    }
    return nullptr;
  }

 private:
  WaitNode* first_live();
  WaitNodePtr take_front();

  std::list<WaitNodePtr> nodes_;
};

class WaitNode {
 public:
  std::uint64_t tag() const { return tag_; }

  // Delivers a granted wait on the waiter's executor. Called once, after the owner's lock is
  // released.
  static void deliver(WaitNodePtr node);

 protected:
  explicit WaitNode(std::uint64_t tag) : tag_(tag) {}
  virtual ~WaitNode() = default;

 private:
  friend class WaitQueue;
  friend struct WaitNodeAccess;

  std::uint64_t tag_;
  bool queued_ = false;
  std::list<WaitNodePtr>::iterator position_;
};

}  // namespace tq_core::async::detail
