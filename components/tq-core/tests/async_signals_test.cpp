#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tq_core/async/blocking.hpp"
#include "tq_core/async/cancellation.hpp"
#include "tq_core/async/notify.hpp"
#include "tq_core/async/runtime.hpp"
#include "tq_core/testing/async.hpp"

namespace tq_core::async {
namespace {

using asio::experimental::awaitable_operators::operator||;
using tq_core::testing::OutcomeOf;
using tq_core::testing::poll;
using tq_core::testing::start;

TEST(Notify, StoresOneWakeUpWhenNobodyWaits) {
  asio::io_context io;
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // adds nothing to the stored one

  OutcomeOf<void> first, second;
  start(io.get_executor(), notify.notified(), first);
  poll(io);
  EXPECT_TRUE(first.succeeded());
  start(io.get_executor(), notify.notified(), second);
  poll(io);
  EXPECT_FALSE(second.done);
  EXPECT_EQ(notify.waiters(), 1u);

  notify.notify_one();
  poll(io);
  EXPECT_TRUE(second.succeeded());
}

TEST(Notify, WakesOneWaiterPerWakeUpInArrivalOrder) {
  asio::io_context io;
  Notify notify;
  std::vector<OutcomeOf<void>> waiters(3);
  for (auto& w : waiters) start(io.get_executor(), notify.notified(), w);
  poll(io);
  for (int woken = 1; woken <= 3; ++woken) {
    notify.notify_one();
    poll(io);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(waiters[i].done, i < woken) << "waiter " << i;
  }
}

TEST(Notify, WakeUpGivenToACancelledWaiterIsNotLost) {
  for (const bool someone_else_waits : {true, false}) {
    SCOPED_TRACE(someone_else_waits ? "passes to the next waiter" : "is stored again");
    asio::io_context io;
    Notify notify;
    asio::cancellation_signal cancel;
    OutcomeOf<void> cancelled, other;
    start(io.get_executor(), notify.notified(), cancelled, &cancel);
    if (someone_else_waits) start(io.get_executor(), notify.notified(), other);
    poll(io);

    notify.notify_one();  // granted to the first waiter, which has not resumed yet
    cancel.emit(asio::cancellation_type::terminal);
    poll(io);
    EXPECT_TRUE(cancelled.aborted());
    if (!someone_else_waits) start(io.get_executor(), notify.notified(), other);
    poll(io);
    EXPECT_TRUE(other.succeeded());
    EXPECT_EQ(notify.waiters(), 0u);
  }
}

TEST(Notify, WakeUpsFromOtherThreadsAreNeitherLostNorDuplicated) {
  // The sync kicker's pattern: wake-ups from many threads, one consumer that works between waits.
  // A lost wake-up leaves the consumer waiting for ever and join() never returns.
  asio::thread_pool pool(2);
  Notify notify;
  std::atomic<int> runs{0};
  std::atomic<bool> stop{false};
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          co_await notify.notified();
          if (stop) co_return;
          ++runs;
        }
      },
      asio::detached);

  std::vector<std::thread> wakers;
  for (int t = 0; t < 4; ++t)
    wakers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) notify.notify_one();
    });
  for (auto& t : wakers) t.join();
  stop = true;
  notify.notify_one();
  pool.join();
  EXPECT_LE(runs, 2000);
  EXPECT_EQ(notify.waiters(), 0u);
}

TEST(CancellationToken, WakesEveryWaiterOnceAndLaterWaitsCompleteAtOnce) {
  asio::thread_pool pool(3);
  CancellationToken token;
  CancellationToken copy = token;
  std::atomic<int> woken{0};
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          co_await copy.cancelled();
          ++woken;
        },
        asio::detached);
  }
  while (token.waiters() < 5) std::this_thread::yield();
  EXPECT_FALSE(copy.is_cancelled());
  std::thread canceller([&] {
    token.cancel();
    token.cancel();
  });
  canceller.join();
  pool.join();
  EXPECT_EQ(woken, 5);
  EXPECT_TRUE(copy.is_cancelled());

  asio::io_context io;
  OutcomeOf<void> late;
  start(io.get_executor(), token.cancelled(), late);
  io.run();
  EXPECT_TRUE(late.succeeded());
}

TEST(CancellationToken, LosingSideOfAnOrLeavesNoWaiter) {
  // The scheduler's wait: a timer raced against the token.
  asio::io_context io;
  CancellationToken token;
  std::vector<std::size_t> winners;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, std::chrono::milliseconds(1));
        auto first = co_await (timer.async_wait(asio::use_awaitable) || token.cancelled());
        winners.push_back(first.index());
        EXPECT_EQ(token.waiters(), 0u);
        token.cancel();
        timer.expires_after(std::chrono::hours(1));
        auto second = co_await (timer.async_wait(asio::use_awaitable) || token.cancelled());
        winners.push_back(second.index());
      },
      asio::detached);
  io.run();
  EXPECT_EQ(winners, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(token.waiters(), 0u);
}

TEST(Runtime, RunsCoroutinesOnWorkersAndBlockingWorkOnItsOwnPool) {
  Runtime runtime(Runtime::Options{.workers = 2, .blocking_threads = 2});
  EXPECT_EQ(runtime.worker_count(), 2u);
  const auto caller = std::this_thread::get_id();
  std::thread::id worker, blocking, resumed;
  const int result = runtime.block_on([&]() -> asio::awaitable<int> {
    worker = std::this_thread::get_id();
    const int value = co_await run_blocking(runtime.blocking_executor(), [&] {
      blocking = std::this_thread::get_id();
      return 41;
    });
    resumed = std::this_thread::get_id();
    co_return value + 1;
  }());
  EXPECT_EQ(result, 42);
  EXPECT_NE(worker, caller);
  EXPECT_NE(blocking, worker);
  EXPECT_NE(blocking, resumed);

  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("failed");
    co_return;
  }()),
               std::runtime_error);
}

// Every coroutine on the event loop, and every resumption of one (after a timer, after work on the
// workers), runs on the loop's one thread; without the option the workers stand in for it.
TEST(Runtime, EventLoopRunsEveryStepOnItsOneThread) {
  Runtime runtime(Runtime::Options{.workers = 2, .blocking_threads = 1, .event_loop = true});
  std::vector<std::thread::id> loop_steps;
  std::thread::id worker;
  auto on_loop = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      loop_steps.push_back(std::this_thread::get_id());
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
      loop_steps.push_back(std::this_thread::get_id());
      co_await asio::co_spawn(
          runtime.executor(),
          [&]() -> asio::awaitable<void> {
            worker = std::this_thread::get_id();
            co_return;
          },
          asio::use_awaitable);
    }
  };
  runtime.block_on([&]() -> asio::awaitable<void> {
    co_await asio::co_spawn(runtime.event_loop_executor(), on_loop(), asio::use_awaitable);
    co_await asio::co_spawn(runtime.event_loop_executor(), on_loop(), asio::use_awaitable);
  }());
  ASSERT_EQ(loop_steps.size(), 12u);
  for (const auto& step : loop_steps) EXPECT_EQ(step, loop_steps.front());
  EXPECT_NE(worker, loop_steps.front());
  EXPECT_NE(std::this_thread::get_id(), loop_steps.front());

  Runtime without(Runtime::Options{.workers = 1, .blocking_threads = 1});
  const int answer = without.block_on(asio::co_spawn(
      without.event_loop_executor(), []() -> asio::awaitable<int> { co_return 42; },
      asio::use_awaitable));
  EXPECT_EQ(answer, 42);
}

TEST(Runtime, StopEndsEvenWithCoroutinesStillWaiting) {
  Notify never;
  {
    Runtime runtime(Runtime::Options{.workers = 2, .blocking_threads = 1, .event_loop = true});
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(
          i == 3 ? runtime.event_loop_executor() : runtime.executor(),
          [&]() -> asio::awaitable<void> { co_await never.notified(); }, asio::detached);
    }
    while (never.waiters() < 4) std::this_thread::yield();
  }
  // The waiting coroutines were destroyed with the runtime and withdrawn from the signal.
  EXPECT_EQ(never.waiters(), 0u);
}

}  // namespace
}  // namespace tq_core::async
