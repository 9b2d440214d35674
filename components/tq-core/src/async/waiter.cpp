#include "tq_core/async/detail/waiter.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

namespace tq_core::async::detail {
namespace {

// How far a parked waiter got. Moves only forward, each step one atomic exchange or CAS, so that
// the owner (granting under its lock) and a cancellation (from any thread) agree on who won.
enum class State : std::uint8_t {
  Parked,            // on the owner's queue
  Granted,           // taken off the queue with what it waited for; delivery under way
  GrantedCancelled,  // granted, but cancelled before its coroutine resumed: the grant goes back
  Withdrawn,         // cancelled while parked: completes with operation_aborted
  Done,
};

class Registry;

class Waiter final : public WaitNode, public std::enable_shared_from_this<Waiter> {
 public:
  Waiter(std::uint64_t tag, std::weak_ptr<WaitOwner> owner,
         std::move_only_function<void(std::error_code)> handler, asio::any_io_executor executor)
      : WaitNode(tag),
        owner_(std::move(owner)),
        handler_(std::move(handler)),
        executor_(std::move(executor)) {}
  ~Waiter() override { unregister(); }

  std::atomic<State> state{State::Parked};

  std::shared_ptr<WaitOwner> owner() const { return owner_.lock(); }

  void hand_back() {
    if (auto owner = owner_.lock()) owner->hand_back(*this);
  }

  // Runs the coroutine on with the outcome of its wait; called on the waiter's executor.
  void complete() {
    unregister();
    std::error_code ec;
    switch (state.exchange(State::Done)) {
      case State::GrantedCancelled:
        hand_back();
        ec = asio::error::operation_aborted;
        break;
      case State::Withdrawn:
        ec = asio::error::operation_aborted;
        break;
      default:
        break;
    }
    auto handler = std::move(handler_);
    // The context's work is released here, on the waiter's own executor, and not wherever the
    // last reference to the waiter happens to go: a context may be destroyed as soon as its run()
    // has returned, and must not be touched from another thread after that.
    const auto work = std::move(executor_);
    handler(ec);
  }

  // The delivery was destroyed without running: its executor shut down.
  void drop() {
    unregister();
    const State before = state.exchange(State::Done);
    if (before == State::Granted || before == State::GrantedCancelled) hand_back();
  }

  // The waiter's execution context shuts down while the waiter is still parked: its coroutine can
  // never run again, so it leaves the queue and is destroyed without a completion.
  void abandon_parked() {
    State expected = State::Parked;
    if (!state.compare_exchange_strong(expected, State::Done)) return;  // a delivery is queued
    if (auto owner = owner_.lock()) owner->withdraw(*this);
    auto handler = std::move(handler_);
  }

  void cancel() {
    State expected = State::Parked;
    if (state.compare_exchange_strong(expected, State::Withdrawn)) {
      if (auto owner = owner_.lock()) owner->withdraw(*this);
      post_delivery();
    } else if (expected == State::Granted) {
      state.compare_exchange_strong(expected, State::GrantedCancelled);
    }
  }

  void post_delivery();

  void unregister();

 private:
  friend class Registry;

  std::weak_ptr<WaitOwner> owner_;
  std::move_only_function<void(std::error_code)> handler_;
  // Carries outstanding work, so that a context's run() does not return while a coroutine waits.
  asio::any_io_executor executor_;
  std::atomic<Registry*> registry_{nullptr};
  std::list<std::weak_ptr<Waiter>>::iterator registry_position_;
};

// One per execution context: the waiters parked with that context's executors. When the context
// shuts down (an io_context or thread_pool being destroyed), their coroutines can never run again;
// they are withdrawn from their primitives so that nothing is ever granted to a dead waiter.
// Services shut down newest first, so this runs while the context's scheduler still accepts the
// posts that destroying a coroutine makes.
class Registry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Registry(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard guard(lock_);
    waiter->registry_position_ = waiters_.insert(waiters_.end(), waiter);
    waiter->registry_.store(this);
  }

  void remove(Waiter& waiter) {
    std::lock_guard guard(lock_);
    waiters_.erase(waiter.registry_position_);
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Waiter>> parked;
    {
      std::lock_guard guard(lock_);
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        // Only entries taken over here are removed here. A waiter already being destroyed, or
        // whose registry pointer is already cleared, is removing itself and waits for this lock.
        auto waiter = it->lock();
        if (!waiter || waiter->registry_.exchange(nullptr) == nullptr) {
          ++it;
          continue;
        }
        parked.push_back(std::move(waiter));
        it = waiters_.erase(it);
      }
    }
    for (auto& waiter : parked) waiter->abandon_parked();
  }

  std::mutex lock_;
  std::list<std::weak_ptr<Waiter>> waiters_;
};

void Waiter::unregister() {
  if (Registry* registry = registry_.exchange(nullptr)) registry->remove(*this);
}

// The completion in flight to a waiter's executor. Destroyed unrun, it hands a grant back.
class Delivery {
 public:
  explicit Delivery(std::shared_ptr<Waiter> waiter) : waiter_(std::move(waiter)) {}
  Delivery(Delivery&&) = default;
  Delivery& operator=(Delivery&&) = delete;
  ~Delivery() {
    if (waiter_) waiter_->drop();
  }
  void operator()() { std::exchange(waiter_, nullptr)->complete(); }

 private:
  std::shared_ptr<Waiter> waiter_;
};

void Waiter::post_delivery() {
  // Posted, never run inline: the granting thread may be inside another coroutine's unlock.
  asio::post(executor_, Delivery(shared_from_this()));
}

Waiter& as_waiter(WaitNode& node) {
  return static_cast<Waiter&>(node);
}

struct CancelHandler {
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    if (auto w = waiter.lock()) w->cancel();
  }
};

template <typename Handler>
void start_wait(Handler handler, const std::shared_ptr<WaitOwner>& owner, std::uint64_t tag) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  asio::any_io_executor executor =
      asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                   asio::execution::outstanding_work.tracked);
  auto& context = asio::query(executor, asio::execution::context_as<asio::execution_context&>);
  auto waiter = std::make_shared<Waiter>(tag, owner, std::move(handler), executor);
  asio::use_service<Registry>(context).add(waiter);
  // Connected before the owner can see the waiter: once it is queued, another thread may grant it
  // and resume the coroutine, which then clears the slot.
  if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{waiter});

  if (!owner->grant_or_enqueue(waiter)) return;
  State expected = State::Parked;
  if (waiter->state.compare_exchange_strong(expected, State::Granted)) {
    waiter->post_delivery();
  } else {
    // Granted at once, but cancelled while the wait was being set up: the cancellation delivers
    // the abort, and the grant goes back.
    owner->hand_back(*waiter);
  }
}

}  // namespace

asio::awaitable<void> park(std::shared_ptr<WaitOwner> owner, std::uint64_t tag) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&](auto handler) { start_wait(std::move(handler), owner, tag); }, asio::use_awaitable);
}

void WaitNode::deliver(WaitNodePtr node) {
  as_waiter(*node).post_delivery();
}

void WaitQueue::push(const WaitNodePtr& node) {
  // A waiter cancelled before it got here stays out; its cancellation completes it.
  if (as_waiter(*node).state.load() != State::Parked) return;
  node->position_ = nodes_.insert(nodes_.end(), node);
  node->queued_ = true;
}

void WaitQueue::erase(WaitNode& node) {
  if (!node.queued_) return;
  node.queued_ = false;
  nodes_.erase(node.position_);
}

WaitNode* WaitQueue::first_live() {
  while (!nodes_.empty()) {
    WaitNode& front = *nodes_.front();
    if (as_waiter(front).state.load() == State::Parked) return &front;
    erase(front);
  }
  return nullptr;
}

WaitNodePtr WaitQueue::take_front() {
  WaitNodePtr node = nodes_.front();
  erase(*node);
  State expected = State::Parked;
  if (as_waiter(*node).state.compare_exchange_strong(expected, State::Granted)) return node;
  return nullptr;  // its cancellation won the race; the caller looks at the next one
}

WaitNodePtr WaitQueue::pop_granted() {
  return pop_granted_if([](const WaitNode&) { return true; });
}

}  // namespace tq_core::async::detail
