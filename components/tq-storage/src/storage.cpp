// The awaiting side of every storage operation. Each operation copies what its step needs, does
// its conversions that need no connection here, and hands exactly one step to the strand.
#include "tq_storage/storage.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <sqlite3.h>

#include <tq_core/async/blocking.hpp>
#include <tq_core/log.hpp>
#include <tq_core/text.hpp>
#include <tq_storage/schema.hpp>

#include "frame.hpp"
#include "observations.hpp"
#include "outbox.hpp"
#include "records.hpp"

namespace tq_storage {

struct Storage::Holder {
  sqlite::Connection connection;
};

namespace {

using tq_core::Result;

// The path as SQLite takes it on every platform: UTF-8 (on Linux, the bytes as they are).
std::string utf8_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

// Invalid bytes become U+FFFD, so that any path can be shown.
std::string display_text(const std::filesystem::path& path) {
  return tq_core::text::to_valid_utf8(utf8_path(path));
}

const std::string kFailedCheck = "the database failed its integrity check (it is left as it is): ";

// SQLite's quick_check: answers "ok", or one line per problem found. Its cost grows with the file
// (every page is read once), which is paid once per start.
sqlite::Result<void> quick_check(sqlite::Connection& connection) {
  auto check = connection.prepare("PRAGMA quick_check(3)");
  if (!check) return std::unexpected(std::move(check.error()));
  std::string problems;
  for (;;) {
    auto more = check->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto line = check->row().text(0);
    if (!line) return std::unexpected(std::move(line.error()));
    if (*line == "ok") continue;
    // One line of text: the start-up failure report is one line per failure.
    for (char& c : *line)
      if (c == '\n') c = ' ';
    if (!problems.empty()) problems += "; ";
    problems += *line;
  }
  if (problems.empty()) return {};
  return std::unexpected(sqlite::Error::sqlite(SQLITE_CORRUPT, kFailedCheck + problems));
}

// A file that is not a database, or so damaged that the check itself cannot read it (its
// schema), fails one of the opening's statements with SQLite's bare "file is not a database" or
// "database disk image is malformed": that is then what the check found, reported as its other
// findings are.
sqlite::Error as_check_finding(sqlite::Error error) {
  const int primary = error.extended_code() & 0xff;
  if (error.kind() != sqlite::Error::Kind::Sqlite ||
      (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) ||
      error.message().starts_with(kFailedCheck))
    return error;
  return sqlite::Error::sqlite(error.extended_code(), kFailedCheck + error.message());
}

std::expected<sqlite::Connection, StorageError> open_and_migrate(const std::string& path,
                                                                 const std::string& display) {
  auto failed = [&](sqlite::Error e) {
    return StorageError(StorageError::Open{display, as_check_finding(std::move(e))});
  };
  auto connection = sqlite::Connection::open(path);
  if (!connection) return std::unexpected(failed(std::move(connection.error())));
  if (auto r = connection->set_busy_timeout(5000); !r) return std::unexpected(failed(r.error()));
  if (auto r = connection->execute_batch("PRAGMA journal_mode = 'WAL'"); !r)
    return std::unexpected(failed(r.error()));
  if (auto r = connection->execute_batch("PRAGMA foreign_keys = 'ON'"); !r)
    return std::unexpected(failed(r.error()));
  // A damaged file must fail the start with its own reason, rather than be read as one without a
  // session or be migrated further; nothing here repairs or replaces it.
  if (auto r = quick_check(*connection); !r) return std::unexpected(failed(r.error()));
  if (auto r = schema::migrate(*connection); !r) return std::unexpected(std::move(r.error()));
  return std::move(*connection);
}

// The table whose indexes a step's statements use; a damaged index among them is rebuilt once.
enum class Table : std::uint8_t { None, Users, Sessions, TimeEntries, Observations, Outbox };

std::string_view reindex_statement(Table table) {
  switch (table) {
    case Table::Users:
      return "REINDEX users";
    case Table::Sessions:
      return "REINDEX sessions";
    case Table::TimeEntries:
      return "REINDEX time_entries";
    case Table::Observations:
      return "REINDEX observations";
    case Table::Outbox:
      return "REINDEX outbox";
    case Table::None:
      break;
  }
  return {};
}

// Runs `work`. When it failed on a damaged file (SQLITE_CORRUPT at run time: an index with stale
// entries, which the opening's quick check does not look for, fails every statement that reads
// through it), the table's indexes are rebuilt from its rows once and the work runs once more.
// Each step is mended at most once; a damage that a rebuild does not mend is reported and its
// error returned, never retried in a loop.
template <typename F>
auto mending(sqlite::Connection& db, Table table, F& work)
    -> std::invoke_result_t<F&, sqlite::Connection&> {
  constexpr std::string_view kTarget = "tq_storage";
  const std::uint64_t damage_before = db.damage_count();
  auto result = work(db);
  const std::string_view reindex = reindex_statement(table);
  if (result || reindex.empty() || db.damage_count() == damage_before) return result;
  const std::string statement(reindex);
  tq_core::log::error(kTarget, "the database is damaged; rebuilding the table's indexes",
                      {{"statement", statement}, {"error", result.error().to_string()}});
  if (auto rebuilt = db.execute_batch(reindex); !rebuilt) {
    tq_core::log::error(kTarget, "the damaged database could not be mended",
                        {{"statement", statement}, {"error", rebuilt.error().message()}});
    return result;
  }
  auto again = work(db);
  if (!again)
    tq_core::log::error(kTarget, "the damaged database could not be mended",
                        {{"statement", statement}, {"error", again.error().to_string()}});
  return again;
}

// Runs `work` with the locked connection as one step on the strand, mending a damaged index of
// `table` on the way. The step keeps the holder alive for as long as it runs, whatever happens to
// the Storage or to the caller meanwhile.
template <typename F>
auto run_step(const asio::strand<asio::any_io_executor>& strand,
              std::shared_ptr<Storage::Holder> holder, Table table, F work)
    -> asio::awaitable<std::invoke_result_t<F&, sqlite::Connection&>> {
  using R = std::invoke_result_t<F&, sqlite::Connection&>;
  // The step is a named local: g++ 12 destroys a non-trivial temporary of a co_await
  // expression twice.
  auto step = [holder = std::move(holder), table, work = std::move(work)]() mutable -> R {
    return mending(holder->connection, table, work);
  };
  std::optional<R> result;
  try {
    result.emplace(co_await tq_core::async::run_blocking(strand, std::move(step)));
  } catch (const std::exception& e) {
    result.emplace(std::unexpected(storage_join_error(e.what())));
  } catch (...) {
    result.emplace(std::unexpected(storage_join_error("unknown failure")));
  }
  co_return std::move(*result);
}

}  // namespace

Storage::Storage(Passkey, asio::any_io_executor blocking_pool, std::shared_ptr<Holder> holder,
                 std::shared_ptr<const tq_security::StorageKey> storage_key,
                 std::string path_display)
    : strand_(asio::make_strand(std::move(blocking_pool))),
      holder_(std::move(holder)),
      storage_key_(std::move(storage_key)),
      path_display_(std::move(path_display)) {}

Storage::~Storage() = default;

asio::awaitable<std::expected<std::shared_ptr<Storage>, StorageError>> Storage::open(
    asio::any_io_executor blocking_pool, std::filesystem::path path,
    std::shared_ptr<const tq_security::StorageKey> storage_key) {
  std::string display = display_text(path);
  auto step = [file = utf8_path(path), display] { return open_and_migrate(file, display); };
  std::optional<std::expected<sqlite::Connection, StorageError>> opened;
  try {
    opened.emplace(co_await tq_core::async::run_blocking(blocking_pool, std::move(step)));
  } catch (...) {
    // Opening does no work that may throw short of running out of memory; the agent cannot
    // start without its database, and there is no caller that could do better.
    std::fputs("storage open task panicked\n", stderr);
    std::abort();
  }
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  auto holder = std::make_shared<Holder>(Holder{std::move(**opened)});
  co_return std::make_shared<Storage>(Passkey{}, std::move(blocking_pool), std::move(holder),
                                      std::move(storage_key), std::move(display));
}

asio::awaitable<Result<void>> Storage::with_connection(Work work) {
  co_return co_await run_step(strand_, holder_, Table::None, std::move(work));
}

// ---- users -------------------------------------------------------------------------------------

Task<void> Storage::upsert(const tq_core::User& user) {
  auto step = [user](sqlite::Connection& db) { return users::upsert(db, user); };
  co_return co_await run_step(strand_, holder_, Table::Users, std::move(step));
}

Task<std::optional<tq_core::User>> Storage::get(tq_core::UserId id) {
  auto step = [id](sqlite::Connection& db) { return users::get(db, id); };
  co_return co_await run_step(strand_, holder_, Table::Users, std::move(step));
}

// ---- sessions ----------------------------------------------------------------------------------

Task<void> Storage::insert(const tq_core::Session& session) {
  auto step = [session](sqlite::Connection& db) { return sessions::insert(db, session); };
  co_return co_await run_step(strand_, holder_, Table::Sessions, std::move(step));
}

Task<std::optional<tq_core::Session>> Storage::get(tq_core::SessionId id) {
  auto step = [id](sqlite::Connection& db) { return sessions::get(db, id); };
  co_return co_await run_step(strand_, holder_, Table::Sessions, std::move(step));
}

Task<std::optional<tq_core::Session>> Storage::active_for_device(tq_core::DeviceId device) {
  auto step = [device](sqlite::Connection& db) { return sessions::active_for_device(db, device); };
  co_return co_await run_step(strand_, holder_, Table::Sessions, std::move(step));
}

Task<void> Storage::revoke(tq_core::SessionId id) {
  auto step = [id](sqlite::Connection& db) { return sessions::revoke(db, id); };
  co_return co_await run_step(strand_, holder_, Table::Sessions, std::move(step));
}

// ---- time entries ------------------------------------------------------------------------------

Task<void> Storage::insert(const tq_core::TimeEntry& entry) {
  auto step = [entry](sqlite::Connection& db) { return time_entries::insert(db, entry); };
  co_return co_await run_step(strand_, holder_, Table::TimeEntries, std::move(step));
}

Task<void> Storage::update(const tq_core::TimeEntry& entry) {
  auto step = [entry](sqlite::Connection& db) { return time_entries::update(db, entry); };
  co_return co_await run_step(strand_, holder_, Table::TimeEntries, std::move(step));
}

Task<bool> Storage::record_duration(tq_core::TimeEntryId id, tq_core::WallDuration duration) {
  auto step = [id, duration](sqlite::Connection& db) {
    return time_entries::record_duration(db, id, duration);
  };
  co_return co_await run_step(strand_, holder_, Table::TimeEntries, std::move(step));
}

Task<std::optional<tq_core::TimeEntry>> Storage::get(tq_core::TimeEntryId id) {
  auto step = [id](sqlite::Connection& db) { return time_entries::get(db, id); };
  co_return co_await run_step(strand_, holder_, Table::TimeEntries, std::move(step));
}

Task<std::optional<tq_core::TimeEntry>> Storage::active_for_user(tq_core::UserId user) {
  auto step = [user](sqlite::Connection& db) { return time_entries::active_for_user(db, user); };
  co_return co_await run_step(strand_, holder_, Table::TimeEntries, std::move(step));
}

Task<std::int64_t> Storage::completed_total_ms(tq_core::UserId user, tq_core::Timestamp from,
                                               tq_core::Timestamp to) {
  const std::int64_t from_ms = from.unix_millis();
  const std::int64_t to_ms = to.unix_millis();
  auto step = [=](sqlite::Connection& db) {
    return time_entries::completed_total_ms(db, user, from_ms, to_ms);
  };
  co_return co_await run_step(strand_, holder_, Table::TimeEntries, std::move(step));
}

// ---- observations ------------------------------------------------------------------------------

Task<void> Storage::insert(std::span<const tq_core::Observation> observations) {
  auto rows = observations::make_rows(storage_key_.get(), observations);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  auto step = [rows = std::move(*rows)](sqlite::Connection& db) {
    return observations::insert(db, rows);
  };
  co_return co_await run_step(strand_, holder_, Table::Observations, std::move(step));
}

Task<std::vector<tq_core::Observation>> Storage::list(const ObservationQuery& query) {
  auto step = [query](sqlite::Connection& db) { return observations::list(db, query); };
  auto rows = co_await run_step(strand_, holder_, Table::Observations, std::move(step));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<tq_core::Observation> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto observation = observations::observation_from_row(row, storage_key_.get());
    if (!observation) co_return std::unexpected(std::move(observation.error()));
    out.push_back(std::move(*observation));
  }
  co_return out;
}

Task<std::uint64_t> Storage::purge_before(tq_core::Timestamp cutoff) {
  auto step = [cutoff_ms = cutoff.unix_millis()](sqlite::Connection& db) {
    return observations::purge_before(db, cutoff_ms);
  };
  co_return co_await run_step(strand_, holder_, Table::Observations, std::move(step));
}

Task<std::optional<tq_core::Observation>> Storage::get(tq_core::Uuid id) {
  auto step = [id](sqlite::Connection& db) { return observations::get(db, id); };
  auto row = co_await run_step(strand_, holder_, Table::Observations, std::move(step));
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::nullopt;
  auto observation = observations::observation_from_row(**row, storage_key_.get());
  if (!observation) co_return std::unexpected(std::move(observation.error()));
  co_return std::move(*observation);
}

// ---- outbox ------------------------------------------------------------------------------------

std::set<std::string> Storage::set_aside_snapshot() {
  std::lock_guard guard(set_aside_lock_);
  return set_aside_;
}

bool Storage::set_aside(const std::string& event_id) {
  std::lock_guard guard(set_aside_lock_);
  return set_aside_.insert(event_id).second;
}

Task<void> Storage::enqueue(tq_core::EventEnvelope envelope) {
  // Writing an envelope's JSON cannot fail, so there is no encoding error to report.
  outbox::QueuedRow row{envelope.event_id, envelope.device_id, envelope.occurred_at.unix_millis(),
                        envelope.to_json_bytes()};
  auto step = [row = std::move(row)](sqlite::Connection& db) { return outbox::insert(db, row); };
  co_return co_await run_step(strand_, holder_, Table::Outbox, std::move(step));
}

// One unreadable row must not hold up every upload behind it: it is set aside (left in the table
// and in the count, logged once, leased no more by this process) and the lease goes on with the
// rows it can read. When rows were set aside, the shortfall is leased again.
Task<std::vector<OutboxEntry>> Storage::lease_due(tq_core::Timestamp now, std::uint32_t limit) {
  const std::int64_t now_ms = now.unix_millis();
  std::set<std::string> skip = set_aside_snapshot();
  std::vector<OutboxEntry> entries;
  for (;;) {
    const auto want = static_cast<std::uint32_t>(limit - entries.size());
    auto step = [now_ms, want, skip](sqlite::Connection& db) {
      return outbox::lease(db, now_ms, want, skip);
    };
    auto rows = co_await run_step(strand_, holder_, Table::Outbox, std::move(step));
    if (!rows) co_return std::unexpected(std::move(rows.error()));

    std::size_t newly_set_aside = 0;
    for (auto& leased : *rows) {
      skip.insert(leased.event_id);
      tq_core::Result<OutboxEntry> entry =
          leased.row ? outbox::outbox_entry_from_row(*leased.row)
                     : std::unexpected(storage_sql_error(std::move(leased.row.error())));
      if (entry) {
        entries.push_back(std::move(*entry));
        continue;
      }
      ++newly_set_aside;
      if (set_aside(leased.event_id))
        tq_core::log::error("tq_storage::outbox", "unreadable outbox entry set aside",
                            {{"event_id", leased.event_id}, {"error", entry.error().to_string()}});
    }
    if (newly_set_aside == 0 || rows->size() < want) co_return entries;
  }
}

Task<void> Storage::delete_entries(std::span<const tq_core::Uuid> event_ids) {
  if (event_ids.empty()) co_return tq_core::Result<void>{};
  std::vector<std::string> ids;
  ids.reserve(event_ids.size());
  for (const auto& id : event_ids) ids.push_back(tq_core::fmt_uuid_hyphenated(id));
  auto step = [ids](sqlite::Connection& db) { return outbox::delete_ids(db, ids); };
  auto deleted = co_await run_step(strand_, holder_, Table::Outbox, std::move(step));
  if (deleted) {
    // A deleted id may be queued afresh later; it must then be leased again.
    std::lock_guard guard(set_aside_lock_);
    for (const auto& id : ids) set_aside_.erase(id);
  }
  co_return deleted;
}

Task<void> Storage::reschedule(tq_core::Uuid event_id, tq_core::Timestamp next_attempt_at) {
  auto step = [event_id, ms = next_attempt_at.unix_millis()](sqlite::Connection& db) {
    return outbox::reschedule(db, event_id, ms);
  };
  co_return co_await run_step(strand_, holder_, Table::Outbox, std::move(step));
}

Task<std::uint64_t> Storage::pending_count() {
  auto step = [](sqlite::Connection& db) { return outbox::pending_count(db); };
  co_return co_await run_step(strand_, holder_, Table::Outbox, std::move(step));
}

}  // namespace tq_storage
