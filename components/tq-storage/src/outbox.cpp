#include "outbox.hpp"

#include <limits>

#include "frame.hpp"

namespace tq_storage::outbox {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO outbox (event_id, device_id, occurred_at_ms, envelope, attempts, "
    "next_attempt_at_ms)\n"
    "                 VALUES (?1, ?2, ?3, ?4, 0, ?5)";

// The event id comes first so that a row whose other columns cannot be read can still be named
// and set aside.
constexpr std::string_view kLease =
    "SELECT event_id, envelope, attempts, next_attempt_at_ms FROM outbox\n"
    "                     WHERE next_attempt_at_ms <= ?1\n"
    "                     ORDER BY next_attempt_at_ms ASC\n"
    "                     LIMIT ?2";

constexpr std::string_view kReschedule =
    "UPDATE outbox SET attempts = attempts + 1, next_attempt_at_ms = ?2 WHERE event_id = ?1";

constexpr std::string_view kCount = "SELECT COUNT(*) FROM outbox";

sqlite::Result<OutboxRow> row_from(const sqlite::Row& row) {
  auto envelope = row.blob(1);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  auto attempts = row.uint32(2);
  if (!attempts) return std::unexpected(std::move(attempts.error()));
  auto next = row.int64(3);
  if (!next) return std::unexpected(std::move(next.error()));
  return OutboxRow{std::move(*envelope), *attempts, *next};
}

}  // namespace

tq_core::Result<OutboxEntry> outbox_entry_from_row(const OutboxRow& row) {
  auto envelope = tq_core::EventEnvelope::from_json_bytes(
      std::string_view(reinterpret_cast<const char*>(row.envelope.data()), row.envelope.size()));
  if (!envelope)
    return std::unexpected(tq_core::DomainError::serialization("corrupt outbox envelope: " +
                                                               envelope.error().message()));
  return OutboxEntry{std::move(*envelope),
                     tq_core::Timestamp::from_unix_millis(row.next_attempt_at_ms), row.attempts};
}

tq_core::Result<void> insert(sqlite::Connection& db, const QueuedRow& row) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(row.envelope_json.data());
  return as_domain(execute(db, kInsert, tq_core::fmt_uuid_hyphenated(row.event_id),
                           row.device_id.to_string(), row.occurred_at_ms,
                           sqlite::Blob{{bytes, row.envelope_json.size()}}, row.occurred_at_ms));
}

tq_core::Result<std::vector<LeasedRow>> lease(sqlite::Connection& db, std::int64_t now_ms,
                                              std::uint32_t limit,
                                              const std::set<std::string>& skip) {
  // Skipped rows may be among the first due ones; asking for that many more keeps `limit` others
  // within reach.
  const std::int64_t ask = std::int64_t{limit} + static_cast<std::int64_t>(skip.size());
  auto run = [&]() -> sqlite::Result<std::vector<LeasedRow>> {
    auto statement = prepare_bound(db, kLease, now_ms, ask);
    if (!statement) return std::unexpected(std::move(statement.error()));
    std::vector<LeasedRow> rows;
    while (rows.size() < limit) {
      auto more = statement->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      const sqlite::Row row = statement->row();
      std::string event_id = row.text_lossy(0);
      if (skip.contains(event_id)) continue;
      rows.push_back(LeasedRow{std::move(event_id), row_from(row)});
    }
    return rows;
  };
  return as_domain(run());
}

tq_core::Result<void> delete_ids(sqlite::Connection& db, const std::vector<std::string>& ids) {
  // Only placeholders are put into the text; the ids are bound.
  std::string sql = "DELETE FROM outbox WHERE event_id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  auto run = [&]() -> sqlite::Result<void> {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (auto r = statement->bind(static_cast<int>(i + 1), ids[i]); !r) return r;
    return statement->run();
  };
  return as_domain(run());
}

tq_core::Result<void> reschedule(sqlite::Connection& db, const tq_core::Uuid& event_id,
                                 std::int64_t next_attempt_at_ms) {
  return as_domain(
      execute(db, kReschedule, tq_core::fmt_uuid_hyphenated(event_id), next_attempt_at_ms));
}

tq_core::Result<std::uint64_t> pending_count(sqlite::Connection& db) {
  auto count = query_optional(db, kCount, [](const sqlite::Row& row) { return row.int64(0); });
  if (!count) return std::unexpected(storage_sql_error(std::move(count.error())));
  return static_cast<std::uint64_t>(count->value_or(0));
}

}  // namespace tq_storage::outbox
