#include "tq_bus/event_bus.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tq_core/log.hpp"
#include "tq_core/testing/async.hpp"
#include "tq_core/time.hpp"

namespace tq_bus {
namespace {

using asio::experimental::awaitable_operators::operator||;
using tq_core::EventEnvelope;
using tq_core::EventKind;
using tq_core::testing::OutcomeOf;
using tq_core::testing::poll;
using tq_core::testing::run;
using tq_core::testing::start;
namespace events = tq_core::events;

constexpr std::string_view kLagged =
    "event bus subscriber lagged; oldest events were dropped for it";

const tq_core::ManualClock kClock;

// An envelope that carries a number, so that tests can tell envelopes apart.
EventEnvelope numbered(std::uint32_t n) {
  return EventEnvelope::make(events::SyncCompleted{n}, tq_core::DeviceId{}, kClock);
}

EventEnvelope observation(std::uint32_t n) {
  tq_core::Observation obs{.payload = tq_core::IdleStatus{.is_idle = n % 2 == 0}};
  obs.collector_id.bytes[15] = static_cast<std::uint8_t>(n);
  return EventEnvelope::make(events::ObservationRecorded{obs}, tq_core::DeviceId{}, kClock);
}

std::uint32_t number_of(const EventEnvelope& e) {
  return std::get<events::SyncCompleted>(e.event).records_sent;
}

class EventBusTest : public ::testing::Test {
 protected:
  std::unique_ptr<EventSubscription> subscribe(EventBus& bus,
                                               std::span<const EventKind> kinds = {}) {
    return run(io_, bus.subscribe(kinds)).value();
  }
  void publish(EventBus& bus, EventEnvelope e) { ASSERT_TRUE(run(io_, bus.publish(std::move(e)))); }
  std::optional<EventEnvelope> recv(EventSubscription& s) { return run(io_, s.recv()); }

  asio::io_context io_;
};

TEST_F(EventBusTest, SubscriptionsSeeOnlyWhatIsPublishedAfterThemAndEachGetsItsOwnCopy) {
  EventBus bus(1024);
  publish(bus, numbered(1));  // nobody listens: dropped, and still a success
  auto early = subscribe(bus);
  publish(bus, numbered(2));
  auto late = subscribe(bus);
  publish(bus, numbered(3));

  EXPECT_EQ(number_of(*recv(*early)), 2u);
  auto early_third = recv(*early);
  auto late_third = recv(*late);
  ASSERT_TRUE(early_third && late_third);
  EXPECT_EQ(*early_third, *late_third);
  std::get<events::SyncCompleted>(early_third->event).records_sent = 99;
  EXPECT_EQ(number_of(*late_third), 3u);

  OutcomeOf<std::optional<EventEnvelope>> nothing_yet;
  start(io_.get_executor(), late->recv(), nothing_yet);
  poll(io_);
  EXPECT_FALSE(nothing_yet.done);
  EXPECT_EQ(bus.waiting_receivers(), 1u);
  publish(bus, numbered(4));
  poll(io_);
  ASSERT_TRUE(nothing_yet.succeeded());
  EXPECT_EQ(number_of(**nothing_yet.value), 4u);
}

TEST_F(EventBusTest, KindFilterPassesOnlyTheChosenKindsInPublicationOrder) {
  EventBus bus(16);
  const std::array kinds{EventKind::ObservationRecorded};
  auto observations = subscribe(bus, kinds);
  auto everything = subscribe(bus);
  publish(bus, EventEnvelope::make(events::TimerResumed{}, tq_core::DeviceId{}, kClock));
  publish(bus, observation(1));
  publish(bus, EventEnvelope::make(events::TrackingStarted{}, tq_core::DeviceId{}, kClock));
  publish(bus, observation(2));

  auto first = recv(*observations);
  auto second = recv(*observations);
  ASSERT_TRUE(first && second);
  const auto collector = [](const EventEnvelope& e) {
    return std::get<events::ObservationRecorded>(e.event).observation.collector_id.bytes[15];
  };
  EXPECT_EQ(collector(*first), 1);
  EXPECT_EQ(collector(*second), 2);
  std::vector<EventKind> all;
  for (int i = 0; i < 4; ++i) all.push_back(recv(*everything)->kind());
  EXPECT_EQ(all, (std::vector{EventKind::TimerResumed, EventKind::ObservationRecorded,
                              EventKind::TrackingStarted, EventKind::ObservationRecorded}));
}

TEST_F(EventBusTest, SubscriberFallingBehindLosesTheOldestAndIsToldHowMany) {
  for (const std::size_t asked : {std::size_t{1000}, std::size_t{1024}}) {
    SCOPED_TRACE(asked);
    tq_core::log::ScopedCapture log;
    EventBus bus(asked);
    EXPECT_EQ(bus.capacity(), 1024u);
    auto slow = subscribe(bus);
    for (std::uint32_t n = 1; n <= 1030; ++n) publish(bus, numbered(n));

    EXPECT_EQ(number_of(*recv(*slow)), 7u);
    const auto warnings = log->with_message(kLagged);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, tq_core::log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "tq_bus");
    EXPECT_EQ(warnings[0].field("missed"), "6");
    for (std::uint32_t n = 8; n <= 1030; ++n) ASSERT_EQ(number_of(*recv(*slow)), n);
    EXPECT_EQ(log->count(kLagged), 1u);
  }
}

TEST_F(EventBusTest, AReleasedOrClosedBusDeliversWhatWasBufferedThenEnds) {
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "released" : "closed");
    auto bus = std::make_unique<EventBus>(8);
    auto buffered = subscribe(*bus);
    auto waiting = subscribe(*bus);
    for (std::uint32_t n = 1; n <= 3; ++n) publish(*bus, numbered(n));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(recv(*waiting));
    OutcomeOf<std::optional<EventEnvelope>> woken;
    start(io_.get_executor(), waiting->recv(), woken);
    poll(io_);
    ASSERT_FALSE(woken.done);

    if (release) {
      bus.reset();
    } else {
      bus->close();
      publish(*bus, numbered(4));  // accepted, and read by nobody
    }
    poll(io_);
    ASSERT_TRUE(woken.succeeded());
    EXPECT_FALSE(*woken.value);
    for (std::uint32_t n = 1; n <= 3; ++n) EXPECT_EQ(number_of(*recv(*buffered)), n);
    EXPECT_FALSE(recv(*buffered));
    EXPECT_FALSE(recv(*buffered));
    EXPECT_FALSE(recv(*waiting));
  }
}

TEST_F(EventBusTest, CancelledReceiveLeavesNoWaiterAndLosesNoEnvelope) {
  for (const bool woken_before_cancel : {false, true}) {
    SCOPED_TRACE(woken_before_cancel ? "published, then cancelled before it resumed"
                                     : "cancelled while waiting");
    EventBus bus(8);
    auto subscription = subscribe(bus);
    asio::cancellation_signal cancel;
    OutcomeOf<std::optional<EventEnvelope>> cancelled;
    start(io_.get_executor(), subscription->recv(), cancelled, &cancel);
    poll(io_);
    ASSERT_EQ(bus.waiting_receivers(), 1u);

    if (woken_before_cancel) {
      asio::io_context elsewhere;  // the receiver's wake-up stays queued on io_
      ASSERT_TRUE(run(elsewhere, bus.publish(numbered(1))));
    }
    cancel.emit(asio::cancellation_type::terminal);
    poll(io_);
    EXPECT_TRUE(cancelled.aborted());
    EXPECT_EQ(bus.waiting_receivers(), 0u);

    if (!woken_before_cancel) publish(bus, numbered(1));
    EXPECT_EQ(number_of(*recv(*subscription)), 1u);
  }
}

TEST(EventBus, RefusesACapacityOfZero) {
  EXPECT_THROW(EventBus(0), std::invalid_argument);
}

TEST(EventBus, ManyPublishersAndCancelledReceivesKeepOneOrderForEverySubscriber) {
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 500;
  constexpr int kTotal = kPublishers * kPerPublisher;
  tq_core::log::ScopedCapture log;
  asio::thread_pool pool(4);
  EventBus bus(4096);

  std::vector<std::unique_ptr<EventSubscription>> subscriptions;
  asio::io_context setup;
  for (int s = 0; s < 3; ++s) subscriptions.push_back(run(setup, bus.subscribe({})).value());

  std::vector<std::vector<std::uint32_t>> seen(3);
  std::atomic<int> cancelled_receives{0};
  for (int s = 0; s < 3; ++s) {
    // On a strand, as every task that cancels a wait must be (see tq_core/async/mutex.hpp).
    asio::co_spawn(
        asio::make_strand(pool),
        [&, s]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          while (seen[s].size() < kTotal) {
            timer.expires_after(std::chrono::microseconds(seen[s].size() % 7 * 10));
            auto first =
                co_await (subscriptions[s]->recv() || timer.async_wait(asio::use_awaitable));
            if (first.index() == 0)
              seen[s].push_back(number_of(*std::get<0>(first)));
            else
              ++cancelled_receives;
          }
        },
        asio::detached);
  }
  // Every subscriber gives up waiting at least once before anything is published.
  while (cancelled_receives < 3) std::this_thread::yield();
  for (int p = 0; p < kPublishers; ++p) {
    asio::co_spawn(
        pool,
        [&, p]() -> asio::awaitable<void> {
          for (int i = 0; i < kPerPublisher; ++i) {
            auto published = co_await bus.publish(numbered(p * kPerPublisher + i));
            EXPECT_TRUE(published);
          }
        },
        asio::detached);
  }
  pool.join();

  ASSERT_EQ(seen[0].size(), static_cast<std::size_t>(kTotal));
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);
  std::vector<int> last(kPublishers, -1);
  for (auto n : seen[0]) {
    const int p = static_cast<int>(n) / kPerPublisher;
    const int i = static_cast<int>(n) % kPerPublisher;
    EXPECT_EQ(i, last[p] + 1) << "publisher " << p << " out of order";
    last[p] = i;
  }
  EXPECT_GT(cancelled_receives, 0);
  EXPECT_EQ(bus.waiting_receivers(), 0u);
  EXPECT_EQ(log->count(kLagged), 0u);
}

}  // namespace
}  // namespace tq_bus
