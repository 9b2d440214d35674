#include "tq_agentd/bridges.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tq_core/async/notify.hpp"
#include "tq_core/log.hpp"
#include "tq_core/uuid.hpp"

namespace tq_agentd {
namespace {

using tq_core::DomainError;
using tq_core::EventEnvelope;
using tq_core::EventKind;
namespace events = tq_core::events;

DomainError storage_down() {
  return DomainError::dependency_unavailable("storage", "disk I/O");
}

class FakeObservations final : public tq_storage::ObservationRepository {
 public:
  tq_storage::Task<void> insert(std::span<const tq_core::Observation> observations) override {
    if (failures_left > 0) {
      --failures_left;
      co_return std::unexpected(failure);
    }
    stored.insert(stored.end(), observations.begin(), observations.end());
    co_return tq_core::Result<void>();
  }
  tq_storage::Task<std::vector<tq_core::Observation>> list(
      const tq_storage::ObservationQuery&) override {
    co_return stored;
  }
  tq_storage::Task<std::uint64_t> purge_before(tq_core::Timestamp) override { co_return 0u; }
  tq_storage::Task<std::optional<tq_core::Observation>> get(tq_core::Uuid) override {
    co_return std::nullopt;
  }

  int failures_left = 0;
  DomainError failure = storage_down();
  std::vector<tq_core::Observation> stored;
};

class FakeOutbox final : public tq_storage::OutboxRepository {
 public:
  tq_storage::Task<void> enqueue(EventEnvelope envelope) override {
    ++attempts;
    if (failures_left > 0) {
      --failures_left;
      co_return std::unexpected(failure);
    }
    queued.push_back(envelope.kind());
    ids.push_back(envelope.event_id);
    co_return tq_core::Result<void>();
  }
  tq_storage::Task<std::vector<tq_storage::OutboxEntry>> lease_due(tq_core::Timestamp,
                                                                   std::uint32_t) override {
    co_return std::vector<tq_storage::OutboxEntry>{};
  }
  tq_storage::Task<void> delete_entries(std::span<const tq_core::Uuid>) override {
    co_return tq_core::Result<void>();
  }
  tq_storage::Task<void> reschedule(tq_core::Uuid, tq_core::Timestamp) override {
    co_return tq_core::Result<void>();
  }
  tq_storage::Task<std::uint64_t> pending_count() override { co_return queued.size(); }

  int failures_left = 0;
  DomainError failure = storage_down();
  int attempts = 0;
  std::vector<EventKind> queued;
  std::vector<tq_core::Uuid> ids;
};

tq_core::Observation observation(tq_core::ObservationPayload payload) {
  return tq_core::Observation{tq_core::new_uuid_v7(), tq_core::new_uuid_v7(),
                              tq_core::DeviceId::generate(), tq_core::Timestamp::unix_epoch(),
                              std::move(payload)};
}

// One bridge on a single-threaded io_context, fed through a real bus.
class BridgeTest : public ::testing::Test {
 protected:
  template <typename Task>
  void start(Task task) {
    asio::co_spawn(io_, std::move(task), [this](std::exception_ptr e) {
      ended_ = true;
      if (e) std::rethrow_exception(e);
    });
    io_.poll();  // the bridge subscribes and waits
    ASSERT_EQ(bus_->waiting_receivers(), 1u);
  }

  // Publishes the event; answers its event id.
  tq_core::Uuid publish(tq_core::DomainEvent event) {
    auto envelope = EventEnvelope::make(std::move(event), device_, clock_);
    const tq_core::Uuid id = envelope.event_id;
    asio::co_spawn(
        io_,
        [bus = bus_, envelope = std::move(envelope)]() mutable -> asio::awaitable<void> {
          auto published = co_await bus->publish(std::move(envelope));
          (void)published;
        },
        asio::detached);
    return id;
  }

  // Releases the bus and lets the bridge drain what it holds and end.
  void finish() {
    bus_.reset();
    io_.run();
    ASSERT_TRUE(ended_);
  }

  // Whether a wake-up is stored for the sync kicker (consuming it).
  bool kick_stored() {
    bool woke = false;
    io_.restart();
    asio::co_spawn(
        io_,
        [this, &woke]() -> asio::awaitable<void> {
          co_await kick_->notified();
          woke = true;
        },
        asio::detached);
    io_.poll();
    const bool stored = woke;
    if (!stored) kick_->notify_one();  // release the waiter so that the context can end
    io_.restart();
    io_.run();
    return stored;
  }

  asio::io_context io_;
  std::shared_ptr<tq_bus::EventBus> bus_ = std::make_shared<tq_bus::EventBus>(1024);
  std::shared_ptr<SyncKick> kick_ = std::make_shared<SyncKick>();
  tq_core::DeviceId device_ = tq_core::DeviceId::generate();
  tq_core::ManualClock clock_;
  bool ended_ = false;
  tq_core::log::ScopedCapture log_;
};

class PersistenceBridgeTest : public BridgeTest {
 protected:
  void start_bridge(persistence_bridge::Limits limits = kQuickRetries) {
    start(persistence_bridge::run(bus_, observations_, outbox_, kick_, limits, give_up_));
  }
  static constexpr persistence_bridge::Limits kQuickRetries{
      .first_retry = std::chrono::milliseconds(1), .longest_retry = std::chrono::milliseconds(4)};

  std::shared_ptr<FakeObservations> observations_ = std::make_shared<FakeObservations>();
  std::shared_ptr<FakeOutbox> outbox_ = std::make_shared<FakeOutbox>();
  tq_core::async::CancellationToken give_up_;
};

TEST_F(PersistenceBridgeTest, QueuesEverythingButSyncEventsAndWakesTheKickerOnlyForSignInAndTimer) {
  struct Case {
    tq_core::DomainEvent event;
    bool queued;
    bool wakes;
  };
  const auto entry = tq_core::TimeEntryId::generate();
  const std::vector<Case> cases = {
      {events::UserLoggedIn{tq_core::UserId::generate(), tq_core::SessionId::generate(), "mock"},
       true, true},
      {events::UserLoggedOut{tq_core::UserId::generate(), tq_core::SessionId::generate(), "x"},
       true, true},
      {events::TimerStarted{entry, 7, std::nullopt}, true, true},
      {events::TimerPaused{entry, {}}, true, true},
      {events::TimerResumed{entry}, true, true},
      {events::TimerStopped{entry, {}, std::nullopt, std::nullopt}, true, true},
      {events::TrackingStarted{}, true, false},
      {events::TrackingStopped{}, true, false},
      {events::CollectorFailed{tq_core::new_uuid_v7(), "no display"}, true, false},
      {events::ConfigurationChanged{"odoo.base_url", "file"}, true, false},
      {events::SyncRequested{"immediate"}, false, false},
      {events::SyncCompleted{3}, false, false},
      {events::SyncFailed{"offline", true}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tq_core::kEventNames[c.event.index()]);
    outbox_->queued.clear();
    ended_ = false;
    bus_ = std::make_shared<tq_bus::EventBus>(1024);
    io_.restart();
    start_bridge();
    publish(c.event);
    finish();
    EXPECT_EQ(outbox_->queued.size(), c.queued ? 1u : 0u);
    EXPECT_EQ(kick_stored(), c.wakes);
  }
}

TEST_F(PersistenceBridgeTest, AnObservationThatCannotBeStoredIsStillQueued) {
  start_bridge();
  const auto shot = observation(tq_core::Screenshot{"AAAA", 1, 1, false});
  publish(events::ObservationRecorded{shot});
  io_.poll();
  // Sealing failed: no retry mends that.
  observations_->failures_left = 1;
  observations_->failure = DomainError::serialization("could not seal the payload");
  publish(events::ObservationRecorded{observation(tq_core::IdleStatus{true, {600, 0}})});
  finish();

  ASSERT_EQ(observations_->stored.size(), 1u);
  EXPECT_EQ(observations_->stored[0], shot);
  EXPECT_EQ(outbox_->queued,
            (std::vector{EventKind::ObservationRecorded, EventKind::ObservationRecorded}));
  const auto failed = log_->with_message("failed to persist observation");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, tq_core::log::Level::Error);
  EXPECT_EQ(failed[0].target, "tq_agentd");
  EXPECT_EQ(failed[0].field("error"), "serialization error: could not seal the payload");
  EXPECT_EQ(log_->count("persistence bridge stopped: event bus has shut down"), 1u);
}

TEST_F(PersistenceBridgeTest, WhileStorageRefusesWritesEventsWaitInOrderAndAreWrittenLater) {
  start_bridge();
  // A full disk refuses the observation twice, then the outbox five times.
  observations_->failures_left = 2;
  outbox_->failures_left = 5;
  const auto reading = observation(tq_core::IdleStatus{false, {1, 0}});
  publish(events::ObservationRecorded{reading});
  publish(events::TimerStarted{tq_core::TimeEntryId::generate(), std::nullopt, std::nullopt});
  publish(events::TrackingStarted{});
  finish();

  EXPECT_EQ(observations_->stored, std::vector{reading});
  EXPECT_EQ(outbox_->queued, (std::vector{EventKind::ObservationRecorded, EventKind::TimerStarted,
                                          EventKind::TrackingStarted}));
  EXPECT_TRUE(kick_stored());
  // One line per distinct refusal and one when storage takes writes again; nothing was lost.
  const auto refused =
      log_->with_message("storage refused a write; holding events in memory and trying again");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, tq_core::log::Level::Error);
  EXPECT_EQ(refused[0].field("error"), "dependency 'storage' unavailable: disk I/O");
  EXPECT_EQ(log_->count("storage takes writes again; the held events follow"), 1u);
  EXPECT_EQ(log_->count("failed to enqueue event for synchronization"), 0u);
}

TEST_F(PersistenceBridgeTest, AConstraintFailureIsReportedAndPassedOver) {
  start_bridge();
  outbox_->failures_left = 1;
  outbox_->failure =
      DomainError::dependency_unavailable("storage", "UNIQUE constraint failed: outbox.event_id");
  publish(events::TimerStopped{tq_core::TimeEntryId::generate(), {}, std::nullopt, std::nullopt});
  publish(events::TrackingStopped{});
  finish();
  EXPECT_EQ(outbox_->attempts, 2);
  EXPECT_EQ(outbox_->queued, std::vector{EventKind::TrackingStopped});
  const auto lost = log_->with_message("failed to enqueue event for synchronization");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].field("error"),
            "dependency 'storage' unavailable: UNIQUE constraint failed: outbox.event_id");
  EXPECT_FALSE(kick_stored());
}

TEST_F(PersistenceBridgeTest, AFullMemoryDropsTheOldestObservationFirstAndSaysWhich) {
  start_bridge({.max_events = 3,
                .first_retry = std::chrono::milliseconds(1),
                .longest_retry = std::chrono::milliseconds(1)});
  outbox_->failures_left = 1'000'000;
  const auto first = publish(events::TrackingStarted{});
  while (outbox_->attempts == 0) io_.run_one();  // the first is being written now
  const auto kept_event = publish(events::TrackingPaused{});
  const auto oldest_reading =
      publish(events::ObservationRecorded{observation(tq_core::IdleStatus{true, {700, 0}})});
  const auto newer_reading =
      publish(events::ObservationRecorded{observation(tq_core::IdleStatus{true, {800, 0}})});
  const auto last = publish(events::TrackingResumed{});
  while (log_->count("dropped an event that storage did not take; the memory held for unwritten "
                     "events is full") == 0)
    io_.run_one();
  outbox_->failures_left = 0;
  finish();

  EXPECT_EQ(outbox_->ids, (std::vector{first, kept_event, newer_reading, last}));
  const auto dropped = log_->with_message(
      "dropped an event that storage did not take; the memory held for unwritten events is full");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, tq_core::log::Level::Error);
  EXPECT_EQ(dropped[0].field("event_id"), tq_core::fmt_uuid_hyphenated(oldest_reading));
  EXPECT_EQ(dropped[0].field("kind"), "ObservationRecorded");
}

TEST_F(PersistenceBridgeTest, GivingUpLogsEveryUnwrittenEventAndEnds) {
  start_bridge();
  outbox_->failures_left = 1'000'000;
  std::vector<std::string> published;
  for (int i = 0; i < 3; ++i)
    published.push_back(tq_core::fmt_uuid_hyphenated(publish(events::TrackingStarted{})));
  while (outbox_->attempts == 0) io_.run_one();
  give_up_.cancel();
  finish();

  EXPECT_TRUE(outbox_->queued.empty());
  std::vector<std::string> lost;
  for (const auto& line : log_->with_message("event lost at the stop: storage did not take it")) {
    EXPECT_EQ(line.level, tq_core::log::Level::Error);
    lost.push_back(line.field("event_id").value_or(""));
  }
  EXPECT_EQ(lost, published);
}

TEST_F(BridgeTest, SyncKickerRunsOneImmediateSyncAtATimeAndCollapsesWakes) {
  std::vector<std::string> triggers;
  tq_core::async::Notify release;
  sync_kicker::SyncRun sync =
      [&](std::string trigger) -> asio::awaitable<tq_core::Result<std::uint32_t>> {
    triggers.push_back(std::move(trigger));
    co_await release.notified();
    if (triggers.size() == 2) co_return std::unexpected(storage_down());
    co_return 0u;
  };
  asio::co_spawn(io_, sync_kicker::run(kick_, std::move(sync)), asio::detached);
  io_.poll();
  EXPECT_TRUE(triggers.empty());

  kick_->notify_one();
  io_.poll();
  ASSERT_EQ(triggers, std::vector<std::string>{"immediate"});
  for (int i = 0; i < 5; ++i) kick_->notify_one();  // while the first run is under way
  release.notify_one();
  io_.poll();
  EXPECT_EQ(triggers.size(), 2u);
  release.notify_one();  // the second run fails
  io_.poll();
  EXPECT_EQ(triggers.size(), 2u) << "five wakes during a run make one more run, not five";
  const auto failed =
      log_->with_message("immediate sync failed; the next scheduled sync will retry");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), "dependency 'storage' unavailable: disk I/O");

  kick_->notify_one();
  io_.poll();
  EXPECT_EQ(triggers.size(), 3u);
  release.notify_one();
  io_.poll();
  io_.stop();
}

TEST_F(BridgeTest, IdleWatchdogBridgeHandsOverEveryIdleReportAndNothingElse) {
  std::vector<tq_core::IdleStatus> seen;
  idle_watchdog_bridge::IdleHandler on_idle =
      [&seen](tq_core::IdleStatus status) -> asio::awaitable<void> {
    seen.push_back(status);
    co_return;
  };
  start(idle_watchdog_bridge::run(bus_, std::move(on_idle)));
  publish(events::ObservationRecorded{observation(tq_core::IdleStatus{true, {600, 0}})});
  publish(events::ObservationRecorded{observation(tq_core::Screenshot{"AAAA", 1, 1, true})});
  publish(events::TrackingStarted{});
  publish(events::ObservationRecorded{observation(tq_core::IdleStatus{false, {}})});
  finish();
  EXPECT_EQ(seen, (std::vector<tq_core::IdleStatus>{{true, {600, 0}}, {false, {}}}));
  EXPECT_EQ(log_->count("idle watchdog bridge stopped: event bus has shut down"), 1u);
}

TEST_F(BridgeTest, ScreenshotActivityBridgeCountsScreenshotsOnly) {
  auto counter = std::make_shared<ScreenshotCounter>(0);
  start(screenshot_activity_bridge::run(bus_, counter));
  publish(events::ObservationRecorded{observation(tq_core::Screenshot{"AAAA", 1, 1, true})});
  publish(events::ObservationRecorded{observation(tq_core::IdleStatus{false, {}})});
  publish(events::ScreenshotCaptured{tq_core::new_uuid_v7(), "ref"});
  publish(events::ObservationRecorded{observation(tq_core::Screenshot{"AAAA", 2, 2, false})});
  finish();
  EXPECT_EQ(counter->load(), 2u);
  EXPECT_EQ(log_->count("screenshot activity bridge stopped: event bus has shut down"), 1u);
}

}  // namespace
}  // namespace tq_agentd
