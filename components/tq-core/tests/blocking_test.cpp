#include "tq_core/async/blocking.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/require.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "tq_core/testing/async.hpp"

namespace tq_core::async {
namespace {

struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

// Outstanding work on a context, taken (+1) and given back (-1), by thread.
struct WorkLedger {
  std::mutex lock;
  std::map<std::thread::id, int> net;
  void note(int change) {
    std::lock_guard guard(lock);
    net[std::this_thread::get_id()] += change;
  }
};

// An io_context's executor whose tracked copies note in a ledger where they take and give back
// their work.
template <bool Tracked>
class LedgerExecutor {
  using Base = asio::io_context::executor_type;

 public:
  using Inner =
      std::conditional_t<Tracked,
                         decltype(asio::require(std::declval<Base>(),
                                                asio::execution::outstanding_work.tracked)),
                         Base>;

  LedgerExecutor(Inner inner, WorkLedger* ledger) : inner_(std::move(inner)), ledger_(ledger) {
    if (Tracked) ledger_->note(+1);
  }
  LedgerExecutor(const LedgerExecutor& other) noexcept
      : inner_(other.inner_), ledger_(other.ledger_) {
    if (Tracked && ledger_) ledger_->note(+1);
  }
  LedgerExecutor(LedgerExecutor&& other) noexcept
      : inner_(std::move(other.inner_)), ledger_(std::exchange(other.ledger_, nullptr)) {}
  LedgerExecutor& operator=(const LedgerExecutor&) = delete;
  ~LedgerExecutor() {
    if (Tracked && ledger_) ledger_->note(-1);
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  LedgerExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  LedgerExecutor<true> require(asio::execution::outstanding_work_t::tracked_t) const {
    return {asio::require(base(), asio::execution::outstanding_work.tracked), ledger_};
  }
  LedgerExecutor<false> require(asio::execution::outstanding_work_t::untracked_t) const {
    return {base(), ledger_};
  }
  template <typename F>
  void execute(F f) const {
    asio::execution::execute(asio::require(inner_, asio::execution::blocking.never), std::move(f));
  }
  friend bool operator==(const LedgerExecutor& a, const LedgerExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const LedgerExecutor& a, const LedgerExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Base base() const { return asio::require(inner_, asio::execution::outstanding_work.untracked); }

  Inner inner_;
  WorkLedger* ledger_;
};

// A caller's context may be destroyed once its run() has returned. A pool thread that gave work
// back there after handing over the result would then touch freed memory (seen as a crash under
// load), so the pool must give back no work it did not take itself.
TEST(RunBlocking, ThePoolGivesBackNoWorkOfTheCallersContext) {
  asio::io_context io;
  asio::thread_pool pool(1);
  WorkLedger ledger;
  const LedgerExecutor<false> caller(io.get_executor(), &ledger);
  int value = 0;
  asio::co_spawn(
      caller,
      [&]() -> asio::awaitable<void> {
        auto step = [] { return 7; };
        value = co_await run_blocking(pool.get_executor(), std::move(step));
      },
      asio::detached);
  io.run();
  pool.join();
  EXPECT_EQ(value, 7);
  std::lock_guard guard(ledger.lock);
  EXPECT_FALSE(ledger.net.empty());
  for (const auto& [thread, net] : ledger.net)
    EXPECT_EQ(net, 0) << (thread == std::this_thread::get_id() ? "caller" : "pool");
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  asio::io_context io;
  asio::thread_pool pool(2);
  std::thread::id worker, resumed;
  int value = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await run_blocking(pool.get_executor(), [&] {
          worker = std::this_thread::get_id();
          return NoDefault(42);
        });
        resumed = std::this_thread::get_id();
        value = r.value;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumed, std::this_thread::get_id());
}

TEST(RunBlocking, FunctionObjectsThatOwnMemoryAreReleasedOnce) {
  // A double release shows as a crash here, or as a double free under AddressSanitizer.
  asio::io_context io;
  asio::thread_pool pool(1);
  std::size_t length = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto step = [text = std::string(200, 'x')] { return text.size(); };
        length = co_await run_blocking(pool.get_executor(), std::move(step));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(length, 200u);
}

TEST(RunBlocking, StrandKeepsRequestOrderAndExceptionsReachTheCaller) {
  asio::io_context io;
  asio::thread_pool pool(4);
  auto strand = asio::make_strand(pool.get_executor());
  std::vector<int> order;
  bool caught = false;
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          co_await run_blocking(strand, [&, i] { order.push_back(i); });
        },
        asio::detached);
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await run_blocking(strand, []() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
          caught = true;
        }
      },
      asio::detached);
  io.run();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(caught);
}

TEST(RunBlocking, AStepQueuedForACancelledCallerStillRuns) {
  // The one thread is busy, so the second step waits in the queue when its caller is cancelled.
  // Storage and the secret store rely on a step that was asked for running to its end.
  asio::io_context io;
  asio::thread_pool pool(1);
  std::atomic<bool> release{false};
  std::atomic<bool> queued_ran{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await run_blocking(pool.get_executor(), [&] {
          while (!release) std::this_thread::yield();
        });
      },
      asio::detached);
  auto caller = [&]() -> asio::awaitable<int> {
    co_return co_await run_blocking(pool.get_executor(), [&] {
      queued_ran = true;
      return 7;
    });
  };
  asio::cancellation_signal cancel;
  testing::OutcomeOf<int> outcome;
  testing::start(io.get_executor(), caller(), outcome, &cancel);
  testing::poll(io);
  cancel.emit(asio::cancellation_type::all);
  release = true;
  pool.join();
  io.restart();
  io.run();
  EXPECT_TRUE(queued_ran);
  EXPECT_TRUE(outcome.done);
}

}  // namespace
}  // namespace tq_core::async
