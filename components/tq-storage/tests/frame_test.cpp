#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <asio/detached.hpp>

#include "support.hpp"

namespace tq_storage {
namespace {

using namespace tq_core;
using testing::run;

class Frame : public testing::StorageTest {
 protected:
  Frame() { open(); }
  Storage& s() { return *storage_; }
};

User user_number(int i) {
  return User{UserId::generate(), "user " + std::to_string(i), "", "test"};
}

TEST_F(Frame, AStepThatThrowsIsReportedAndTheConnectionStaysInService) {
  Storage::Work boom = [](sqlite::Connection&) -> Result<void> {
    throw std::runtime_error("boom");
  };
  const auto failed = run(s().with_connection(std::move(boom)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "dependency 'storage' unavailable: storage task panicked: boom");

  const User user = user_number(1);
  ASSERT_TRUE(run(s().upsert(user)));
  EXPECT_EQ(*run(s().get(user.id)), user);
}

// Requests from many coroutines take the connection one at a time, first come first served: each
// probe sees exactly the writes that were asked for before it, and no two steps overlap.
TEST_F(Frame, ConcurrentCallsRunOneAtATimeInRequestOrder) {
  constexpr int kCalls = 200;
  std::vector<User> users;
  for (int i = 0; i < kCalls; ++i) users.push_back(user_number(i));
  std::vector<std::int64_t> seen(kCalls, -1);
  std::atomic<int> in_flight{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};

  // One thread, so the coroutines ask in the order they were spawned. The context outlives the
  // test: the storage's thread may still be inside its post to it a moment after the last result
  // was taken (see testing::run).
  asio::io_context& io = tq_core::testing::detail::thread_context();
  io.restart();
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          if (i % 2 == 0) {
            if (!co_await s().upsert(users[i])) ++failures;
            co_return;
          }
          Storage::Work probe = [&, i](sqlite::Connection& db) -> Result<void> {
            if (in_flight.fetch_add(1) != 0) ++overlaps;
            auto count = db.prepare("SELECT count(*) FROM users").value();
            if (count.step().value()) seen[i] = count.row().int64(0).value();
            std::this_thread::yield();
            in_flight.fetch_sub(1);
            return {};
          };
          if (!co_await s().with_connection(std::move(probe))) ++failures;
        },
        asio::detached);
  }
  io.run();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  for (int i = 1; i < kCalls; i += 2) EXPECT_EQ(seen[i], (i + 1) / 2) << "probe " << i;
  std::vector<std::string> expected;
  for (int i = 0; i < kCalls; i += 2) expected.push_back(users[i].id.to_string());
  EXPECT_EQ(column("SELECT id FROM users ORDER BY rowid"), expected);
}

TEST_F(Frame, AnOperationWhoseCallerGaveUpStillCompletes) {
  // Hold the connection so that the next request has to queue.
  std::promise<void> holding, release;
  auto released = release.get_future();
  asio::io_context holder;
  asio::co_spawn(
      holder,
      [&]() -> asio::awaitable<void> {
        Storage::Work hold = [&](sqlite::Connection&) -> Result<void> {
          holding.set_value();
          released.wait();
          return {};
        };
        (void)co_await s().with_connection(std::move(hold));
      },
      asio::detached);
  std::thread holder_thread([&] { holder.run(); });
  holding.get_future().wait();

  // The caller asks and is never resumed again: its context is not run after the request.
  const User user = user_number(7);
  bool resumed = false;
  asio::io_context abandoned;
  asio::co_spawn(
      abandoned,
      [&]() -> asio::awaitable<void> {
        (void)co_await s().upsert(user);
        resumed = true;
      },
      asio::detached);
  abandoned.poll();

  release.set_value();
  holder_thread.join();
  // A later request queues behind the abandoned one, so it sees its write.
  EXPECT_EQ(*run(s().get(user.id)), user);
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace tq_storage
