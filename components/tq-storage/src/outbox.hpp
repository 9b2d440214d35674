#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <tq_core/error.hpp>
#include <tq_core/events.hpp>
#include <tq_storage/repositories.hpp>
#include <tq_storage/sqlite.hpp>

// The outbox in stages: envelopes are written to and read from JSON by the awaiting side; the
// blocking steps only store and fetch rows.
namespace tq_storage::outbox {

// One envelope on its way into the table.
struct QueuedRow {
  tq_core::Uuid event_id;
  tq_core::DeviceId device_id;
  std::int64_t occurred_at_ms = 0;
  std::string envelope_json;
};

// One leased row as stored.
struct OutboxRow {
  std::vector<std::uint8_t> envelope;
  std::uint32_t attempts = 0;
  std::int64_t next_attempt_at_ms = 0;
};

// A due row, or why its columns could not be read.
struct LeasedRow {
  std::string event_id;
  sqlite::Result<OutboxRow> row;
};

// "corrupt outbox envelope: {}" when the stored text does not read as an envelope.
tq_core::Result<OutboxEntry> outbox_entry_from_row(const OutboxRow& row);

// Blocking steps.
tq_core::Result<void> insert(sqlite::Connection& db, const QueuedRow& row);
// Up to `limit` due rows, earliest due first, leaving out the rows whose event id is in `skip`.
tq_core::Result<std::vector<LeasedRow>> lease(sqlite::Connection& db, std::int64_t now_ms,
                                              std::uint32_t limit,
                                              const std::set<std::string>& skip);
tq_core::Result<void> delete_ids(sqlite::Connection& db, const std::vector<std::string>& ids);
tq_core::Result<void> reschedule(sqlite::Connection& db, const tq_core::Uuid& event_id,
                                 std::int64_t next_attempt_at_ms);
tq_core::Result<std::uint64_t> pending_count(sqlite::Connection& db);

}  // namespace tq_storage::outbox
