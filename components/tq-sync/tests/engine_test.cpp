#include "tq_sync/engine.hpp"

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine_support.hpp"
#include "tq_core/log.hpp"
#include "tq_core/testing/async.hpp"
#include "tq_security/crypto.hpp"
#include "tq_sync/mock_transport.hpp"

namespace tq_sync {
namespace {

using namespace tq_sync::testing;
using tq_core::DomainEvent;
using tq_core::Timestamp;
using tq_core::WallDuration;
namespace ev = tq_core::events;

TEST_F(EngineTest, AnEmptyOutboxCompletesWithNothingSent) {
  auto& e = engine(std::make_shared<MockTransport>(clock_));
  EXPECT_EQ(tq_core::testing::run(e.run_once("manual")), 0u);
  EXPECT_EQ(publisher_->events(),
            (std::vector<DomainEvent>{ev::SyncRequested{"manual"}, ev::SyncCompleted{0}}));
  for (const auto& envelope : publisher_->envelopes()) {
    EXPECT_EQ(envelope.device_id, device_);
    EXPECT_EQ(envelope.occurred_at, clock_->now());
  }
  const auto envelopes = publisher_->envelopes();
  EXPECT_NE(envelopes[0].correlation_id, envelopes[1].correlation_id);
}

TEST_F(EngineTest, AnUnreachableTransportLeavesTheOutboxAlone) {
  enqueue(3);
  auto mock = std::make_shared<MockTransport>(clock_);
  mock->set_reachable(false);
  auto& e = engine(mock);
  EXPECT_EQ(tq_core::testing::run(e.run_once("immediate")), 0u);
  EXPECT_EQ(publisher_->events(),
            (std::vector<DomainEvent>{
                ev::SyncRequested{"immediate"},
                ev::SyncFailed{"transport unreachable: dependency 'sync transport (mock)' "
                               "unavailable: simulated outage",
                               true}}));
  EXPECT_EQ(outbox_->leases, 0);
  EXPECT_EQ(mock->delivered_count(), 0u);
  for (const auto& entry : queued()) EXPECT_EQ(entry.attempts, 0u);
  EXPECT_EQ(queued().size(), 3u);
}

TEST_F(EngineTest, DeletesTheDeliveredInOneCallAndPostponesTheFailed) {
  const auto entries = enqueue(5);
  auto transport = std::make_shared<ScriptedTransport>();
  transport->fails = [](int i) { return i == 1 || i == 3; };
  auto& e = engine(transport);
  EXPECT_EQ(tq_core::testing::run(e.run_once("manual")), 3u);

  ASSERT_EQ(outbox_->deletes.size(), 1u);
  EXPECT_EQ(outbox_->deletes[0],
            (std::vector{entries[0].event_id, entries[2].event_id, entries[4].event_id}));
  EXPECT_EQ(outbox_->reschedules, 2);
  EXPECT_EQ(outbox_->leases, 2) << "the second batch finds nothing due";
  const auto left = queued();
  ASSERT_EQ(left.size(), 2u);
  for (const auto& entry : left) {
    EXPECT_TRUE(entry.envelope == entries[1] || entry.envelope == entries[3]);
    EXPECT_EQ(entry.attempts, 1u);
    EXPECT_GE(entry.next_attempt_at, *clock_->now().checked_add(WallDuration::from_secs(10)));
    EXPECT_LE(entry.next_attempt_at, *clock_->now().checked_add(WallDuration::from_secs(15)));
  }
  EXPECT_EQ(publisher_->events().back(), DomainEvent(ev::SyncCompleted{3}));
}

TEST_F(EngineTest, NothingDeliveredEndsInFailureAfterOneBatch) {
  enqueue(5);
  auto transport = std::make_shared<ScriptedTransport>();
  transport->fails = [](int) { return true; };
  auto& e = engine(transport);
  EXPECT_EQ(tq_core::testing::run(e.run_once("manual")), 0u);
  EXPECT_EQ(outbox_->leases, 1);
  EXPECT_TRUE(outbox_->deletes.empty());
  EXPECT_EQ(publisher_->events().back(),
            DomainEvent(ev::SyncFailed{"all 5 entries offered failed delivery", true}));
}

// A connection that fails ends the run: what was delivered is deleted, the entry that was on its
// way waits its back-off unless it never left, and the entries behind it are not touched.
TEST_F(EngineTest, AConnectionFailureEndsTheRun) {
  const struct {
    FailureScope scope;
    std::uint32_t failed_attempts;
  } cases[] = {{FailureScope::Connection, 1}, {FailureScope::Unreachable, 0}};
  for (const auto& c : cases) {
    std::vector<tq_core::Uuid> earlier;
    for (const auto& entry : queued()) earlier.push_back(entry.envelope.event_id);
    ASSERT_TRUE(tq_core::testing::run(storage_->delete_entries(earlier)));
    const auto entries = enqueue(5);
    outbox_->deletes.clear();
    outbox_->reschedules = 0;
    auto transport = std::make_shared<ScriptedTransport>();
    transport->fails = [](int i) { return i == 2; };
    transport->scope = c.scope;
    auto& e = engine(transport);
    EXPECT_EQ(tq_core::testing::run(e.run_once("scheduled")), 2u);

    EXPECT_EQ(transport->calls, 3) << "nothing offered behind the failure";
    ASSERT_EQ(outbox_->deletes.size(), 1u);
    EXPECT_EQ(outbox_->deletes[0], (std::vector{entries[0].event_id, entries[1].event_id}));
    EXPECT_EQ(outbox_->reschedules, static_cast<int>(c.failed_attempts));
    const auto left = queued();
    ASSERT_EQ(left.size(), 3u);
    for (const auto& entry : left) {
      const bool failed = entry.envelope == entries[2];
      EXPECT_EQ(entry.attempts, failed ? c.failed_attempts : 0u);
      if (!failed || c.failed_attempts == 0) {
        EXPECT_EQ(entry.next_attempt_at, kStart) << "left as it was";
      }
    }
    EXPECT_EQ(publisher_->events().back(),
              DomainEvent(ev::SyncFailed{
                  "transport unreachable: dependency 'test' unavailable: refused", true}));
  }
}

// Delivered entries are deleted in groups of at most 20, and none waits for its deletion past a
// second of further deliveries, so a process killed in a slow batch sends little twice.
TEST_F(EngineTest, DeliveredEntriesAreDeletedInSmallGroupsAsTheBatchGoes) {
  const struct {
    std::int64_t delivery_ms;  // how long each delivery takes on the engine's clock
    std::vector<std::size_t> groups;
  } cases[] = {
      {0, {20, 20, 5}},
      {400, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 1}},
      {1000, std::vector<std::size_t>(45, 1)},
  };
  for (const auto& c : cases) {
    enqueue(45);
    outbox_->deletes.clear();
    auto transport = std::make_shared<ScriptedTransport>();
    transport->during = [&](int) {
      clock_->advance(WallDuration::from_millis(static_cast<std::uint64_t>(c.delivery_ms)));
    };
    auto& e = engine(transport);
    EXPECT_EQ(tq_core::testing::run(e.run_once("manual")), 45u);
    std::vector<std::size_t> groups;
    for (const auto& group : outbox_->deletes) groups.push_back(group.size());
    EXPECT_EQ(groups, c.groups) << c.delivery_ms;
    EXPECT_TRUE(queued().empty());
  }
}

TEST_F(EngineTest, PayloadsCarryTheEnvelopeTheDeviceAndANewSequenceEach) {
  const auto entries = enqueue(3);
  auto mock = std::make_shared<MockTransport>(clock_);
  auto& e = engine(mock);
  ASSERT_EQ(tq_core::testing::run(e.run_once("manual")), 3u);
  ASSERT_EQ(tq_core::testing::run(e.run_once("manual")), 0u);
  enqueue(1);
  ASSERT_EQ(tq_core::testing::run(e.run_once("manual")), 1u);

  const auto sent = mock->recent_deliveries();
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].content_type, "application/zstd");
    EXPECT_EQ(sent[i].device_id, device_);
    EXPECT_EQ(sent[i].sequence, i) << "numbers continue across runs";
    ASSERT_GT(sent[i].body.size(), 4u);
    EXPECT_EQ(sent[i].body[4] >> 5, 0) << "no content size in the frame header";
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto json = zstd_decompress(sent[i].body);
    ASSERT_TRUE(json);
    EXPECT_EQ(std::string(json->begin(), json->end()), entries[i].to_json_bytes());
  }
  EXPECT_TRUE(queued().empty());
}

TEST_F(EngineTest, ASyncKeySealsEveryPayload) {
  enqueue(1);
  auto key = std::make_shared<const tq_security::StorageKey>(tq_security::crypto::generate_key());
  auto mock = std::make_shared<MockTransport>(clock_);
  auto& e = engine(mock, {.sync_key = key});
  ASSERT_EQ(tq_core::testing::run(e.run_once("manual")), 1u);
  const auto sent = mock->recent_deliveries().at(0);
  EXPECT_EQ(sent.content_type, "application/zstd+chacha20poly1305");
  EXPECT_TRUE(tq_security::crypto::decrypt(*key, sent.body));
}

TEST_F(EngineTest, PostponementGrowsWithTheEarlierFailures) {
  const auto entries = enqueue(2);
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(tq_core::testing::run(storage_->reschedule(entries[1].event_id, kStart)));
  auto transport = std::make_shared<ScriptedTransport>();
  transport->fails = [](int) { return true; };
  auto& e = engine(transport);
  tq_core::testing::run(e.run_once("manual"));

  const struct {
    std::uint32_t attempts;
    std::uint64_t low;
  } expected[] = {{1, 10}, {8, 300}};
  const auto left = queued();
  ASSERT_EQ(left.size(), 2u);
  for (const auto& entry : left) {
    const auto& x = entry.envelope == entries[0] ? expected[0] : expected[1];
    EXPECT_EQ(entry.attempts, x.attempts);
    EXPECT_GE(entry.next_attempt_at, *clock_->now().checked_add(WallDuration::from_secs(x.low)));
    EXPECT_LE(entry.next_attempt_at,
              *clock_->now().checked_add(WallDuration::from_secs(x.low + 5)));
  }
}

TEST_F(EngineTest, AnEntryThatCannotBeEncodedWaitsLikeAFailedDelivery) {
  const auto entries = enqueue(3);
  const auto broken = entries[0].event_id;
  std::vector<std::uint64_t> sequences;
  SyncEngine::Options options;
  options.encoder = [&](const tq_core::EventEnvelope& envelope, tq_core::DeviceId device,
                        std::uint64_t sequence,
                        const tq_security::StorageKey* key) -> tq_core::Result<SyncPayload> {
    sequences.push_back(sequence);
    if (envelope.event_id == broken)
      return std::unexpected(tq_core::DomainError::serialization("no room"));
    return encode_payload(envelope, device, sequence, key);
  };
  tq_core::log::ScopedCapture logs;
  auto mock = std::make_shared<MockTransport>(clock_);
  auto& e = engine(mock, std::move(options));
  EXPECT_EQ(tq_core::testing::run(e.run_once("manual")), 2u);

  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{0, 1, 2}));
  const auto errors = logs->with_message("failed to encode outbox entry; skipping");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, tq_core::log::Level::Error);
  EXPECT_EQ(errors[0].target, "tq_sync::engine");
  EXPECT_EQ(errors[0].field("event_id"), tq_core::fmt_uuid_hyphenated(broken));
  EXPECT_EQ(errors[0].field("error"), "serialization error: no room");

  const auto left = queued();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].envelope.event_id, broken);
  EXPECT_EQ(left[0].attempts, 1u);
  EXPECT_GE(left[0].next_attempt_at, *clock_->now().checked_add(WallDuration::from_secs(10)));
  EXPECT_EQ(outbox_->leases, 2) << "not offered again in the same run";
}

TEST_F(EngineTest, EntriesThatCannotBeEncodedCountAsOffered) {
  enqueue(2);
  SyncEngine::Options options;
  options.encoder = [](auto&&...) -> tq_core::Result<SyncPayload> {
    return std::unexpected(tq_core::DomainError::serialization("no room"));
  };
  auto& e = engine(std::make_shared<MockTransport>(clock_), std::move(options));
  EXPECT_EQ(tq_core::testing::run(e.run_once("manual")), 0u);
  EXPECT_EQ(publisher_->events().back(),
            DomainEvent(ev::SyncFailed{"all 2 entries offered failed delivery", true}));
}

TEST_F(EngineTest, OutboxFailures) {
  {
    SCOPED_TRACE("the lease of the second batch fails");
    enqueue(3);
    outbox_->fail_lease_at = 2;
    auto& e = engine(std::make_shared<MockTransport>(clock_), {.batch_size = 2});
    auto result = tq_core::testing::run(e.run_once("manual"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "dependency 'storage' unavailable: lease");
    EXPECT_EQ(publisher_->events(), (std::vector<DomainEvent>{ev::SyncRequested{"manual"}}));
    EXPECT_EQ(queued().size(), 1u) << "the first batch's deletion stands";
  }
  {
    SCOPED_TRACE("the delete fails");
    outbox_->fail_lease_at = 0;
    outbox_->fail_delete = true;
    auto& e = engine(std::make_shared<MockTransport>(clock_));
    auto result = tq_core::testing::run(e.run_once("manual"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "dependency 'storage' unavailable: delete");
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_EQ(publisher_->events().size(), 2u) << "no closing event";
  }
  {
    SCOPED_TRACE("the reschedule fails");
    outbox_->fail_delete = false;
    outbox_->fail_reschedule = true;
    tq_core::log::ScopedCapture logs;
    auto transport = std::make_shared<ScriptedTransport>();
    transport->fails = [](int) { return true; };
    auto& e = engine(transport);
    EXPECT_EQ(tq_core::testing::run(e.run_once("manual")), 0u);
    const auto errors = logs->with_message("failed to record outbox retry backoff");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].field("error"), "dependency 'storage' unavailable: reschedule");
    const auto left = queued();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].attempts, 0u) << "still due";
  }
}

TEST_F(EngineTest, AFailedPublishIsLoggedAndChangesNothing) {
  enqueue(2);
  publisher_->refuse_with(
      tq_core::DomainError::dependency_unavailable("event bus", "closed for the test"));
  tq_core::log::ScopedCapture logs;
  auto& e = engine(std::make_shared<MockTransport>(clock_));
  EXPECT_EQ(tq_core::testing::run(e.run_once("manual")), 2u);
  const auto warnings = logs->with_message("failed to publish sync event");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, tq_core::log::Level::Warn);
  EXPECT_EQ(warnings[0].field("error"), "dependency 'event bus' unavailable: closed for the test");
}

TEST_F(EngineTest, OneRunOffersAtMost512Batches) {
  enqueue(515);
  auto mock = std::make_shared<MockTransport>(clock_);
  auto& e = engine(mock, {.batch_size = 1});
  EXPECT_EQ(tq_core::testing::run(e.run_once("manual")), 512u);
  EXPECT_EQ(outbox_->leases, 512);
  EXPECT_EQ(queued().size(), 3u);
}

TEST_F(EngineTest, ARunAskedForDuringAnotherWaitsForItsEnd) {
  enqueue(2);
  auto transport = std::make_shared<ScriptedTransport>();
  transport->hold = true;
  auto& e = engine(transport);

  // The context outlives the test: the storage's thread may still be inside its post to it a
  // moment after the last result was taken (see testing::run).
  asio::io_context& io = tq_core::testing::detail::thread_context();
  io.restart();
  std::optional<tq_core::Result<std::uint32_t>> first, second;
  asio::co_spawn(io, e.run_once("scheduled"), [&](std::exception_ptr, auto r) { first = r; });
  std::thread runner([&] { io.run(); });
  while (!transport->waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  asio::co_spawn(io, e.run_once("manual"), [&](std::exception_ptr, auto r) { second = r; });
  // Let the second run reach the point where it waits, then check it has published nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(publisher_->events(), (std::vector<DomainEvent>{ev::SyncRequested{"scheduled"}}));

  transport->hold = false;
  transport->release.notify_one();
  runner.join();

  EXPECT_EQ(first, 2u);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(transport->calls, 2) << "no entry offered twice";
  EXPECT_EQ(publisher_->events(),
            (std::vector<DomainEvent>{ev::SyncRequested{"scheduled"}, ev::SyncCompleted{2},
                                      ev::SyncRequested{"manual"}, ev::SyncCompleted{0}}));
}

TEST_F(EngineTest, AsAJobItRunsOnTheAgentsScheduleWithTheScheduledTrigger) {
  enqueue(1);
  auto& e = engine(std::make_shared<MockTransport>(clock_));
  tq_scheduler::Job& job = e;
  EXPECT_EQ(job.name(), "sync-engine");
  EXPECT_EQ(job.schedule(), tq_scheduler::Schedule(tq_scheduler::EveryWithJitter{
                                WallDuration::from_secs(300), WallDuration::from_secs(30)}));
  EXPECT_TRUE(tq_core::testing::run(job.run()));
  EXPECT_EQ(publisher_->events(),
            (std::vector<DomainEvent>{ev::SyncRequested{"scheduled"}, ev::SyncCompleted{1}}));

  outbox_->fail_lease_at = outbox_->leases + 1;
  auto failed = tq_core::testing::run(job.run());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "dependency 'storage' unavailable: lease");
}

}  // namespace
}  // namespace tq_sync
