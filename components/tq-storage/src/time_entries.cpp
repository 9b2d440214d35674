#include "frame.hpp"
#include "records.hpp"

namespace tq_storage::time_entries {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO time_entries (id, user_id, device_id, started_at_ms, ended_at_ms, duration_ms, "
    "note, project_id, task_id)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

constexpr std::string_view kUpdate =
    "UPDATE time_entries SET ended_at_ms = ?2, duration_ms = ?3, note = ?4 WHERE id = ?1";

// The running timer's checkpoint: one row, one column, and only while the entry is open, so that
// an entry closed meanwhile (by a stop, or by another process) is never written back.
constexpr std::string_view kRecordDuration =
    "UPDATE time_entries SET duration_ms = ?2 WHERE id = ?1 AND ended_at_ms IS NULL";

constexpr std::string_view kGet =
    "SELECT id, user_id, device_id, started_at_ms, ended_at_ms, duration_ms, note, project_id, "
    "task_id\n"
    "                 FROM time_entries WHERE id = ?1";

constexpr std::string_view kActiveForUser =
    "SELECT id, user_id, device_id, started_at_ms, ended_at_ms, duration_ms, note, project_id, "
    "task_id\n"
    "                 FROM time_entries WHERE user_id = ?1 AND ended_at_ms IS NULL\n"
    "                 ORDER BY started_at_ms DESC LIMIT 1";

constexpr std::string_view kCompletedTotal =
    "SELECT COALESCE(SUM(duration_ms), 0)\n"
    "                 FROM time_entries\n"
    "                 WHERE user_id = ?1\n"
    "                   AND ended_at_ms IS NOT NULL\n"
    "                   AND started_at_ms >= ?2\n"
    "                   AND started_at_ms < ?3";

sqlite::Result<tq_core::TimeEntry> time_entry_from_row(const sqlite::Row& row) {
  // Columns are read in order first, then the identifiers parsed, then the rest read, so that the
  // first failure reported is always the same one for a given row.
  auto id = row.text(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto user_id = row.text(1);
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  auto device_id = row.text(2);
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  auto started = row.int64(3);
  if (!started) return std::unexpected(std::move(started.error()));
  auto ended = row.optional_int64(4);
  if (!ended) return std::unexpected(std::move(ended.error()));
  auto duration = row.int64(5);
  if (!duration) return std::unexpected(std::move(duration.error()));

  auto eid = tq_core::TimeEntryId::parse(*id);
  if (!eid) return std::unexpected(uuid_column_error(0, row.name(0)));
  auto uid = tq_core::UserId::parse(*user_id);
  if (!uid) return std::unexpected(uuid_column_error(1, row.name(1)));
  auto did = tq_core::DeviceId::parse(*device_id);
  if (!did) return std::unexpected(uuid_column_error(2, row.name(2)));

  tq_core::TimeEntry entry;
  entry.id = *eid;
  entry.user_id = *uid;
  entry.device_id = *did;
  entry.started_at = tq_core::Timestamp::from_unix_millis(*started);
  if (*ended) entry.ended_at = tq_core::Timestamp::from_unix_millis(**ended);
  entry.duration = tq_core::WallDuration::from_storage_millis(*duration);

  auto note = row.optional_text(6);
  if (!note) return std::unexpected(std::move(note.error()));
  auto project = row.optional_int64(7);
  if (!project) return std::unexpected(std::move(project.error()));
  auto task = row.optional_int64(8);
  if (!task) return std::unexpected(std::move(task.error()));
  entry.note = std::move(*note);
  entry.project_id = *project;
  entry.task_id = *task;
  return entry;
}

std::optional<std::int64_t> millis(const std::optional<tq_core::Timestamp>& t) {
  if (!t) return std::nullopt;
  return t->unix_millis();
}

}  // namespace

tq_core::Result<void> insert(sqlite::Connection& db, const tq_core::TimeEntry& entry) {
  return as_domain(execute(db, kInsert, entry.id.to_string(), entry.user_id.to_string(),
                           entry.device_id.to_string(), entry.started_at.unix_millis(),
                           millis(entry.ended_at), entry.duration.to_storage_millis(), entry.note,
                           entry.project_id, entry.task_id));
}

tq_core::Result<void> update(sqlite::Connection& db, const tq_core::TimeEntry& entry) {
  const std::string id = entry.id.to_string();
  if (auto r = execute(db, kUpdate, id, millis(entry.ended_at), entry.duration.to_storage_millis(),
                       entry.note);
      !r)
    return std::unexpected(storage_sql_error(std::move(r.error())));
  if (db.changes() == 0) return std::unexpected(tq_core::DomainError::not_found("time entry", id));
  return {};
}

tq_core::Result<bool> record_duration(sqlite::Connection& db, tq_core::TimeEntryId id,
                                      tq_core::WallDuration duration) {
  if (auto r = execute(db, kRecordDuration, id.to_string(), duration.to_storage_millis()); !r)
    return std::unexpected(storage_sql_error(std::move(r.error())));
  return db.changes() > 0;
}

tq_core::Result<std::optional<tq_core::TimeEntry>> get(sqlite::Connection& db,
                                                       tq_core::TimeEntryId id) {
  return as_domain(query_optional(db, kGet, time_entry_from_row, id.to_string()));
}

tq_core::Result<std::optional<tq_core::TimeEntry>> active_for_user(sqlite::Connection& db,
                                                                   tq_core::UserId user) {
  return as_domain(query_optional(db, kActiveForUser, time_entry_from_row, user.to_string()));
}

tq_core::Result<std::int64_t> completed_total_ms(sqlite::Connection& db, tq_core::UserId user,
                                                 std::int64_t from_ms, std::int64_t to_ms) {
  auto total = query_optional(
      db, kCompletedTotal, [](const sqlite::Row& row) { return row.int64(0); }, user.to_string(),
      from_ms, to_ms);
  if (!total) return std::unexpected(storage_sql_error(std::move(total.error())));
  return total->value_or(0);
}

}  // namespace tq_storage::time_entries
