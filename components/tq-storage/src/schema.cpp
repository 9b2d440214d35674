#include "tq_storage/schema.hpp"

#include <algorithm>

#include <tq_core/log.hpp>
#include <tq_core/time.hpp>

namespace tq_storage::schema {
namespace {

constexpr std::string_view kTarget = "tq_storage::schema";

constexpr std::string_view kCreateBookkeeping = R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
            version       INTEGER PRIMARY KEY,
            applied_at_ms INTEGER NOT NULL
        );)sql";

constexpr std::string_view kMigration1 = R"sql(
            CREATE TABLE users (
                id           TEXT PRIMARY KEY,
                display_name TEXT NOT NULL,
                email        TEXT NOT NULL,
                provider     TEXT NOT NULL
            );

            -- `user_id` deliberately has no FOREIGN KEY to `users`: this is
            -- an offline-first local cache, not a normalized relational
            -- store, and a session or time entry can legitimately be
            -- written before (or without) a corresponding user row ever
            -- landing locally.
            CREATE TABLE sessions (
                id             TEXT PRIMARY KEY,
                user_id        TEXT NOT NULL,
                device_id      TEXT NOT NULL,
                created_at_ms  INTEGER NOT NULL,
                expires_at_ms  INTEGER,
                revoked        INTEGER NOT NULL DEFAULT 0
            );
            CREATE INDEX idx_sessions_device ON sessions(device_id, created_at_ms DESC);

            CREATE TABLE time_entries (
                id             TEXT PRIMARY KEY,
                user_id        TEXT NOT NULL,
                device_id      TEXT NOT NULL,
                started_at_ms  INTEGER NOT NULL,
                ended_at_ms    INTEGER,
                duration_ms    INTEGER NOT NULL,
                note           TEXT
            );
            CREATE INDEX idx_time_entries_open ON time_entries(user_id) WHERE ended_at_ms IS NULL;

            CREATE TABLE observations (
                id              TEXT PRIMARY KEY,
                collector_id    TEXT NOT NULL,
                device_id       TEXT NOT NULL,
                occurred_at_ms  INTEGER NOT NULL,
                payload         BLOB NOT NULL,
                encrypted       INTEGER NOT NULL DEFAULT 0
            );
            CREATE INDEX idx_observations_time ON observations(occurred_at_ms);
            CREATE INDEX idx_observations_collector ON observations(collector_id, occurred_at_ms);

            CREATE TABLE outbox (
                event_id            TEXT PRIMARY KEY,
                device_id           TEXT NOT NULL,
                occurred_at_ms      INTEGER NOT NULL,
                envelope            BLOB NOT NULL,
                attempts            INTEGER NOT NULL DEFAULT 0,
                next_attempt_at_ms  INTEGER NOT NULL
            );
            CREATE INDEX idx_outbox_lease ON outbox(next_attempt_at_ms);
        )sql";

constexpr std::string_view kMigration2 = R"sql(
            -- `tq_core::model::TimeEntry` gained `project_id`/`task_id`:
            -- captured once at start time and fixed for the entry's whole
            -- lifetime, rather than reconstructed later from whatever
            -- project happens to be selected when the entry eventually
            -- syncs (see that struct's own docs for why that was a bug,
            -- not a design choice worth keeping).
            ALTER TABLE time_entries ADD COLUMN project_id INTEGER;
            ALTER TABLE time_entries ADD COLUMN task_id INTEGER;
        )sql";

StorageError failed(std::uint32_t version, sqlite::Error source) {
  return StorageError::Migration{version, std::move(source)};
}

// The wall clock of the commit; the agent's injected clock is not involved in bookkeeping.
std::int64_t applied_at_ms() {
  return std::max<std::int64_t>(tq_core::SystemClock().now().unix_millis(), 0);
}

sqlite::Result<std::uint32_t> current_version(sqlite::Connection& connection) {
  auto statement = connection.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  if (!*has_row) return 0;  // an aggregate always yields a row; kept total all the same
  return statement->row().uint32(0);
}

sqlite::Result<void> apply(sqlite::Connection& connection, const Migration& migration) {
  if (auto r = connection.execute_batch(migration.sql); !r) return r;
  auto insert =
      connection.prepare("INSERT INTO schema_migrations (version, applied_at_ms) VALUES (?1, ?2)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  if (auto r = insert->bind_all(std::int64_t{migration.version}, applied_at_ms()); !r) return r;
  if (auto r = insert->run(); !r) return r;
  return connection.execute_batch("COMMIT");
}

}  // namespace

const std::array<Migration, 2> MIGRATIONS{{{1, kMigration1}, {2, kMigration2}}};

std::expected<void, StorageError> migrate(sqlite::Connection& connection) {
  if (auto r = connection.execute_batch(kCreateBookkeeping); !r)
    return std::unexpected(failed(0, std::move(r.error())));
  auto current = current_version(connection);
  if (!current) return std::unexpected(failed(0, std::move(current.error())));

  for (const auto& migration : MIGRATIONS) {
    if (migration.version <= *current) continue;
    if (auto r = connection.execute_batch("BEGIN DEFERRED"); !r)
      return std::unexpected(failed(migration.version, std::move(r.error())));
    if (auto r = apply(connection, migration); !r) {
      // Still inside the transaction also when COMMIT itself failed; a failing ROLLBACK changes
      // nothing more that could be reported.
      if (connection.in_transaction()) (void)connection.execute_batch("ROLLBACK");
      return std::unexpected(failed(migration.version, std::move(r.error())));
    }
    tq_core::log::info(kTarget, "applied storage migration", {{"version", migration.version}});
  }
  return {};
}

}  // namespace tq_storage::schema
