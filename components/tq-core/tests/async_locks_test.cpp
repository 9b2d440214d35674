#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tq_core/async/mutex.hpp"
#include "tq_core/async/rw_lock.hpp"
#include "tq_core/testing/async.hpp"

namespace tq_core::async {
namespace {

using asio::experimental::awaitable_operators::operator||;
using tq_core::testing::OutcomeOf;
using tq_core::testing::poll;
using tq_core::testing::start;

// Lets other coroutines run; on a pool the coroutine may resume on another thread.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, GrantsTheLockInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(mutex.try_lock());

  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          order.push_back(i);
          co_await yield();
        },
        asio::detached);
  }
  poll(io);
  EXPECT_EQ(mutex.waiters(), 5u);
  holder.reset();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ExcludesCoroutinesOnManyThreadsWhileHeldAcrossSuspensions) {
  asio::thread_pool pool(4);
  AsyncMutex mutex;
  int inside = 0;
  int most_inside = 0;
  long total = 0;
  for (int c = 0; c < 8; ++c) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 300; ++i) {
            auto guard = co_await mutex.lock();
            most_inside = std::max(most_inside, ++inside);
            co_await yield();
            ++total;
            --inside;
          }
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(most_inside, 1);
  EXPECT_EQ(total, 8 * 300);
  EXPECT_EQ(mutex.waiters(), 0u);
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndTheLockGoesToTheNext) {
  asio::io_context io;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  asio::cancellation_signal cancel_a;
  OutcomeOf<AsyncMutex::Guard> a, b;
  start(io.get_executor(), mutex.lock(), a, &cancel_a);
  start(io.get_executor(), mutex.lock(), b);
  poll(io);
  ASSERT_EQ(mutex.waiters(), 2u);

  cancel_a.emit(asio::cancellation_type::terminal);
  poll(io);
  EXPECT_TRUE(a.aborted());
  EXPECT_EQ(mutex.waiters(), 1u);

  holder.reset();
  poll(io);
  ASSERT_TRUE(b.succeeded());
  EXPECT_TRUE(b.value->owns_lock());
  EXPECT_FALSE(mutex.try_lock());
}

TEST(AsyncMutex, LockHandedToAWaiterCancelledBeforeItResumesPassesOn) {
  asio::io_context io;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  asio::cancellation_signal cancel_a;
  OutcomeOf<AsyncMutex::Guard> a, b;
  start(io.get_executor(), mutex.lock(), a, &cancel_a);
  start(io.get_executor(), mutex.lock(), b);
  poll(io);

  holder.reset();  // a is granted the lock; its wake-up is queued but has not run
  cancel_a.emit(asio::cancellation_type::terminal);
  poll(io);
  EXPECT_TRUE(a.aborted());
  ASSERT_TRUE(b.succeeded());
  EXPECT_TRUE(b.value->owns_lock());
  EXPECT_EQ(mutex.waiters(), 0u);
}

TEST(AsyncMutex, WaitsRacedAgainstTimersOnManyThreadsLoseNoHandOff) {
  asio::thread_pool pool(4);
  AsyncMutex mutex;
  std::atomic<int> acquired{0}, gave_up{0};
  for (int c = 0; c < 8; ++c) {
    // Per-operation cancellation must come from the waiter's own executor: a strand here.
    asio::co_spawn(
        asio::make_strand(pool),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 200; ++i) {
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::microseconds(i % 3 * 20));
            auto first = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
            if (first.index() == 0) {
              ++acquired;
              co_await yield();
            } else {
              ++gave_up;
            }
          }
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(acquired + gave_up, 8 * 200);
  EXPECT_EQ(mutex.waiters(), 0u);
  EXPECT_TRUE(mutex.try_lock()) << "a hand-off to a cancelled waiter was swallowed";
}

TEST(AsyncMutex, WaiterWhoseExecutionContextShutsDownNeverBlocksTheNext) {
  for (const bool granted_before_shutdown : {false, true}) {
    SCOPED_TRACE(granted_before_shutdown ? "granted, wake-up queued" : "still waiting");
    asio::io_context live;
    AsyncMutex mutex;
    std::optional<AsyncMutex::Guard> holder = mutex.try_lock();
    OutcomeOf<AsyncMutex::Guard> lost, next;
    {
      asio::io_context doomed;
      start(doomed.get_executor(), mutex.lock(), lost);
      poll(doomed);
      start(live.get_executor(), mutex.lock(), next);
      poll(live);
      ASSERT_EQ(mutex.waiters(), 2u);
      if (granted_before_shutdown) holder.reset();
    }
    EXPECT_FALSE(lost.done);
    EXPECT_EQ(mutex.waiters(), granted_before_shutdown ? 0u : 1u);
    holder.reset();
    poll(live);
    ASSERT_TRUE(next.succeeded());
    EXPECT_TRUE(next.value->owns_lock());
  }
}

TEST(AsyncRwLock, AWriterExcludesEveryoneOnManyThreads) {
  asio::thread_pool pool(4);
  AsyncRwLock lock;
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> overlap{false};
  for (int c = 0; c < 8; ++c) {
    const bool writer = c % 4 == 0;
    asio::co_spawn(
        pool,
        [&, writer]() -> asio::awaitable<void> {
          for (int i = 0; i < 200; ++i) {
            if (writer) {
              auto guard = co_await lock.write();
              if (++writers != 1 || readers != 0) overlap = true;
              co_await yield();
              --writers;
            } else {
              auto guard = co_await lock.read();
              ++readers;
              if (writers != 0) overlap = true;
              co_await yield();
              --readers;
            }
          }
        },
        asio::detached);
  }
  pool.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(lock.waiters(), 0u);
}

TEST(AsyncRwLock, ReadersShareButAWaitingWriterGoesBeforeLaterReaders) {
  asio::io_context io;
  AsyncRwLock lock;
  auto first_reader = lock.try_read();
  auto second_reader = lock.try_read();
  ASSERT_TRUE(first_reader && second_reader);

  std::vector<char> order;
  auto take = [&](bool writer, char name) -> asio::awaitable<void> {
    AsyncRwLock::Guard guard;
    if (writer)
      guard = co_await lock.write();
    else
      guard = co_await lock.read();
    order.push_back(name);
    co_await yield();
  };
  asio::co_spawn(io, take(true, 'W'), asio::detached);
  poll(io);
  EXPECT_FALSE(lock.try_read()) << "a new reader would overtake the waiting writer";
  asio::co_spawn(io, take(false, 'r'), asio::detached);
  asio::co_spawn(io, take(false, 's'), asio::detached);
  poll(io);
  EXPECT_TRUE(order.empty());

  first_reader.reset();
  poll(io);
  EXPECT_TRUE(order.empty());
  second_reader.reset();
  io.run();
  EXPECT_EQ(order, (std::vector<char>{'W', 'r', 's'}));
}

TEST(AsyncRwLock, CancelledWriterLetsTheReadersQueuedBehindItIn) {
  asio::io_context io;
  AsyncRwLock lock;
  auto first_reader = lock.try_read();
  asio::cancellation_signal cancel_writer;
  OutcomeOf<AsyncRwLock::Guard> writer, reader;
  start(io.get_executor(), lock.write(), writer, &cancel_writer);
  poll(io);
  start(io.get_executor(), lock.read(), reader);
  poll(io);
  ASSERT_FALSE(reader.done);

  cancel_writer.emit(asio::cancellation_type::terminal);
  poll(io);
  EXPECT_TRUE(writer.aborted());
  ASSERT_TRUE(reader.succeeded());
  EXPECT_EQ(lock.waiters(), 0u);
  EXPECT_FALSE(lock.try_write());
  first_reader.reset();
  reader.value.reset();
  EXPECT_TRUE(lock.try_write());
}

}  // namespace
}  // namespace tq_core::async
