#include "tq_core/async/blocking.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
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
