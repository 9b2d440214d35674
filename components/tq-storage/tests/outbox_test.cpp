#include <tq_core/log.hpp>

#include "support.hpp"
#include "tq_core/testing/time.hpp"

namespace tq_storage {
namespace {

using namespace tq_core;
using testing::run;
using tq_core::testing::at_ms;

// 2026-12-15T03:16:18Z
constexpr std::int64_t kBase = 1'797'304'578;

Timestamp after_base(std::int64_t secs, std::uint32_t nanos = 0) {
  return Timestamp::from_unix(kBase + secs, nanos).value();
}

EventEnvelope envelope_at(Timestamp when) {
  ManualClock clock(when);
  events::TimerStarted started{TimeEntryId::generate(), 7, std::nullopt};
  return EventEnvelope::make(std::move(started), DeviceId::generate(), clock);
}

std::vector<Uuid> ids_of(const std::vector<OutboxEntry>& entries) {
  std::vector<Uuid> out;
  for (const auto& e : entries) out.push_back(e.envelope.event_id);
  return out;
}

class Outbox : public testing::StorageTest {
 protected:
  Outbox() { open(); }
  Storage& s() { return *storage_; }
  std::uint64_t count() { return run(s().pending_count()).value(); }
  // A row written by something other than enqueue.
  void insert_raw(const std::string& event_id, const std::string& envelope, std::int64_t due,
                  const std::string& attempts = "0") {
    exec("INSERT INTO outbox VALUES ('" + event_id + "', 'device', 0, " + envelope + ", " +
         attempts + ", " + std::to_string(due) + ");");
  }
};

TEST_F(Outbox, AnEntryIsDueAtOnceUntilRescheduledAndLeavesOnlyWhenDeleted) {
  const EventEnvelope envelope = envelope_at(after_base(0, 250'750'000));
  ASSERT_TRUE(run(s().enqueue(envelope)));
  EXPECT_EQ(count(), 1u);

  // Stored as its JSON text in a BLOB, due at its occurred_at to the millisecond.
  EXPECT_EQ(column("SELECT typeof(envelope) || '|' || CAST(envelope AS TEXT) || '|' || attempts "
                   "|| '|' || next_attempt_at_ms || '|' || occurred_at_ms || '|' || event_id || "
                   "'|' || device_id FROM outbox"),
            std::vector<std::string>{
                "blob|" + envelope.to_json_bytes() + "|0|" + std::to_string(kBase * 1000 + 250) +
                "|" + std::to_string(kBase * 1000 + 250) + "|" +
                fmt_uuid_hyphenated(envelope.event_id) + "|" + envelope.device_id.to_string()});

  EXPECT_TRUE(run(s().lease_due(after_base(0, 249'000'000), 10))->empty());
  const auto leased = run(s().lease_due(after_base(0, 250'000'000), 10));
  ASSERT_TRUE(leased);
  ASSERT_EQ(leased->size(), 1u);
  EXPECT_EQ((*leased)[0], (OutboxEntry{envelope, after_base(0, 250'000'000), 0}));
  // Leasing claims nothing.
  EXPECT_EQ(run(s().lease_due(after_base(0, 250'000'000), 10))->size(), 1u);

  // Queuing the same envelope again fails and keeps the row.
  const auto again = run(s().enqueue(envelope));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "dependency 'storage' unavailable: UNIQUE constraint failed: outbox.event_id");
  EXPECT_EQ(count(), 1u);

  ASSERT_TRUE(run(s().reschedule(envelope.event_id, after_base(100))));
  ASSERT_TRUE(run(s().reschedule(envelope.event_id, after_base(50))));
  ASSERT_TRUE(run(s().reschedule(new_uuid_v7(), after_base(10))));
  EXPECT_TRUE(run(s().lease_due(after_base(49), 10))->empty());
  const auto retried = run(s().lease_due(after_base(50), 10)).value();
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(retried[0].attempts, 2u);
  EXPECT_EQ(retried[0].next_attempt_at, after_base(50));
  EXPECT_EQ(count(), 1u);  // counted whether due or not

  const std::vector<Uuid> none;
  ASSERT_TRUE(run(s().delete_entries(none)));
  const std::vector<Uuid> ids{envelope.event_id, new_uuid_v7(), envelope.event_id};
  ASSERT_TRUE(run(s().delete_entries(ids)));
  EXPECT_EQ(count(), 0u);
}

TEST_F(Outbox, LeaseReturnsTheEarliestDueFirstUpToTheLimit) {
  const EventEnvelope third = envelope_at(at_ms(30));
  const EventEnvelope first = envelope_at(at_ms(10));
  const EventEnvelope second = envelope_at(at_ms(20));
  const EventEnvelope later = envelope_at(after_base(0));
  for (const EventEnvelope* e : {&third, &first, &second, &later})
    ASSERT_TRUE(run(s().enqueue(*e)));

  EXPECT_EQ(ids_of(run(s().lease_due(at_ms(1000), 2)).value()),
            (std::vector<Uuid>{first.event_id, second.event_id}));
  EXPECT_EQ(ids_of(run(s().lease_due(at_ms(1000), 10)).value()),
            (std::vector<Uuid>{first.event_id, second.event_id, third.event_id}));
  EXPECT_TRUE(run(s().lease_due(at_ms(1000), 0))->empty());
  EXPECT_EQ(count(), 4u);
}

TEST_F(Outbox, AnIndexWithStaleEntriesIsRebuiltOnceAndTheLeaseGoesOn) {
  const EventEnvelope kept = envelope_at(after_base(1));
  const EventEnvelope gone = envelope_at(after_base(2));
  const EventEnvelope also_kept = envelope_at(after_base(3));
  for (const auto& e : {kept, gone, also_kept}) ASSERT_TRUE(run(s().enqueue(e)));
  close();
  // A row leaves the table while its lease index is out of the schema, so the index keeps an
  // entry for it: what a torn write can leave, and what the opening's quick check does not see.
  const auto index = column("SELECT rootpage || '|' || sql FROM sqlite_master WHERE name = "
                            "'idx_outbox_lease'");
  ASSERT_EQ(index.size(), 1u);
  const std::string root = index[0].substr(0, index[0].find('|'));
  const std::string sql = index[0].substr(index[0].find('|') + 1);
  exec("PRAGMA writable_schema = ON; DELETE FROM sqlite_master WHERE name = 'idx_outbox_lease';");
  exec("DELETE FROM outbox WHERE event_id = '" + fmt_uuid_hyphenated(gone.event_id) + "';");
  exec("PRAGMA writable_schema = ON; INSERT INTO sqlite_master VALUES ('index', "
       "'idx_outbox_lease', 'outbox', " +
       root + ", '" + sql + "');");
  ASSERT_EQ(column("PRAGMA integrity_check"),
            std::vector<std::string>{"wrong # of entries in index idx_outbox_lease"});

  tq_core::log::ScopedCapture log;
  open();
  const auto leased = run(s().lease_due(after_base(10), 10));
  ASSERT_TRUE(leased) << leased.error().to_string();
  EXPECT_EQ(ids_of(*leased), (std::vector<Uuid>{kept.event_id, also_kept.event_id}));
  EXPECT_EQ(column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  const auto rebuilt = log->with_message("the database is damaged; rebuilding the table's indexes");
  ASSERT_EQ(rebuilt.size(), 1u);
  EXPECT_EQ(rebuilt[0].level, tq_core::log::Level::Error);
  EXPECT_EQ(rebuilt[0].field("statement"), "REINDEX outbox");
  EXPECT_EQ(rebuilt[0].field("error"),
            "dependency 'storage' unavailable: database disk image is malformed");
  EXPECT_TRUE(log->with_message("the damaged database could not be mended").empty());

  // Mended, it stays so: the next lease needs nothing.
  ASSERT_TRUE(run(s().lease_due(after_base(10), 10)));
  EXPECT_EQ(log->with_message("the database is damaged; rebuilding the table's indexes").size(),
            1u);
}

TEST_F(Outbox, UnreadableRowsAreSetAsideOnceAndTheOtherDueRowsStillLeased) {
  const EventEnvelope good_first = envelope_at(at_ms(10));
  const EventEnvelope good_last = envelope_at(at_ms(50));
  ASSERT_TRUE(run(s().enqueue(good_first)));
  ASSERT_TRUE(run(s().enqueue(good_last)));
  const std::string not_json = fmt_uuid_hyphenated(new_uuid_v7());
  const std::string text_envelope = fmt_uuid_hyphenated(new_uuid_v7());
  const std::string huge_attempts = fmt_uuid_hyphenated(new_uuid_v7());
  insert_raw(not_json, "CAST('not json' AS BLOB)", 20);
  insert_raw(text_envelope, "'" + good_first.to_json_bytes() + "'", 30);
  insert_raw(huge_attempts, "CAST('{}' AS BLOB)", 40, "4294967296");

  log::ScopedCapture capture;
  // Three of the first four due rows cannot be read; the limit is still met from the rows behind.
  EXPECT_EQ(ids_of(run(s().lease_due(at_ms(1000), 2)).value()),
            (std::vector<Uuid>{good_first.event_id, good_last.event_id}));
  EXPECT_EQ(ids_of(run(s().lease_due(at_ms(1000), 10)).value()),
            (std::vector<Uuid>{good_first.event_id, good_last.event_id}));

  const auto reports = capture->with_message("unreadable outbox entry set aside");
  ASSERT_EQ(reports.size(), 3u);  // once each, however often leased
  struct Expected {
    std::string event_id;
    std::string error_prefix;
  };
  const Expected expected[] = {
      {not_json, "serialization error: corrupt outbox envelope: "},
      {text_envelope,
       "dependency 'storage' unavailable: Invalid column type Text at index: 1, name: envelope"},
      {huge_attempts,
       "dependency 'storage' unavailable: Integer 4294967296 out of range at index 2"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reports[i].level, log::Level::Error);
    EXPECT_EQ(reports[i].target, "tq_storage::outbox");
    EXPECT_EQ(reports[i].field("event_id"), expected[i].event_id);
    EXPECT_EQ(reports[i].field("error").value_or("").rfind(expected[i].error_prefix, 0), 0u)
        << *reports[i].field("error");
  }

  // Set aside is not removed: the rows stay queued and counted until deleted.
  EXPECT_EQ(count(), 5u);
  const std::vector<Uuid> drop{parse_uuid_text(not_json).value()};
  ASSERT_TRUE(run(s().delete_entries(drop)));
  EXPECT_EQ(count(), 4u);
}

}  // namespace
}  // namespace tq_storage
