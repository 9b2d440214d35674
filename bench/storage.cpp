// The outbox with 100,000 queued rows: enqueue, lease and delete through the storage handle,
// against the floor of a bare SQLite single-row insert into the same file and table shape; and
// the running timer's checkpoint, one UPDATE of an open time entry among 10,000.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <benchmark/benchmark.h>

#include <tq_core/events.hpp>
#include <tq_core/time.hpp>
#include <tq_storage/sqlite.hpp>
#include <tq_storage/storage.hpp>

namespace {

using namespace tq_core;
using tq_storage::Storage;

constexpr int kQueued = 100'000;
constexpr std::uint32_t kBatch = 200;  // what the sync engine leases per round

template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

EventEnvelope envelope(Timestamp when) {
  ManualClock clock(when);
  return EventEnvelope::make(
      events::TimerStopped{TimeEntryId::generate(), WallDuration(3600, 0), 12, 345},
      DeviceId::generate(), clock);
}

// A fresh database with kQueued due rows, written in one transaction to keep the set-up short.
struct Fixture {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("tq-bench-storage-" + fmt_uuid_hyphenated(new_uuid_v7()));
  asio::thread_pool pool{4};
  std::shared_ptr<Storage> storage;

  explicit Fixture(int queued) {
    std::filesystem::create_directories(dir);
    storage = run(Storage::open(pool.get_executor(), dir / "tolvenar.db", nullptr)).value();
    Storage::Work fill = [queued](tq_storage::sqlite::Connection& db) -> Result<void> {
      (void)db.execute_batch("BEGIN");
      auto insert = db.prepare(
                          "INSERT INTO outbox (event_id, device_id, occurred_at_ms, envelope, "
                          "attempts, next_attempt_at_ms) VALUES (?1, ?2, ?3, ?4, 0, ?3)")
                        .value();
      for (int i = 0; i < queued; ++i) {
        const EventEnvelope e = envelope(Timestamp::from_unix_millis(1'000'000 + i));
        const std::string json = e.to_json_bytes();
        (void)insert.bind_all(
            fmt_uuid_hyphenated(e.event_id), e.device_id.to_string(), e.occurred_at.unix_millis(),
            tq_storage::sqlite::Blob{
                {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}});
        (void)insert.run();
        insert.reset();
      }
      (void)db.execute_batch("COMMIT");
      return {};
    };
    (void)run(storage->with_connection(std::move(fill)));
  }
  ~Fixture() {
    storage.reset();
    pool.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Both inserts run once as the agent runs them (synchronous FULL, SQLite's default: one fsync
// per row, which dominates) and once with synchronous NORMAL, where the cost of the storage
// handle itself (JSON, the step on the strand, preparing the statement) shows.
const char* synchronous_pragma(const benchmark::State& state) {
  return state.range(0) == 2 ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL";
}

// The floor: one prepared statement, bind, step, reset; one autocommit row per iteration.
void BM_BareSqliteInsert(benchmark::State& state) {
  Fixture f(kQueued);
  f.storage.reset();
  auto db = tq_storage::sqlite::Connection::open((f.dir / "tolvenar.db").string()).value();
  (void)db.execute_batch("PRAGMA journal_mode = 'WAL'");
  (void)db.execute_batch(synchronous_pragma(state));
  auto insert = db.prepare(
                      "INSERT INTO outbox (event_id, device_id, occurred_at_ms, envelope, "
                      "attempts, next_attempt_at_ms) VALUES (?1, ?2, ?3, ?4, 0, ?3)")
                    .value();
  const EventEnvelope e = envelope(Timestamp::from_unix_millis(2'000'000));
  const std::string json = e.to_json_bytes();
  const std::string device = e.device_id.to_string();
  for (auto _ : state) {
    (void)insert.bind_all(fmt_uuid_hyphenated(new_uuid_v7()), device, std::int64_t{2'000'000},
                          tq_storage::sqlite::Blob{
                              {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}});
    if (!insert.run()) state.SkipWithError("insert failed");
    insert.reset();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSqliteInsert)
    ->ArgName("synchronous")
    ->Arg(2)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_OutboxEnqueue(benchmark::State& state) {
  Fixture f(kQueued);
  const char* pragma = synchronous_pragma(state);
  Storage::Work set = [pragma](tq_storage::sqlite::Connection& db) -> Result<void> {
    (void)db.execute_batch(pragma);
    return {};
  };
  (void)run(f.storage->with_connection(std::move(set)));
  for (auto _ : state) {
    state.PauseTiming();
    EventEnvelope e = envelope(Timestamp::from_unix_millis(2'000'000));
    state.ResumeTiming();
    if (!run(f.storage->enqueue(std::move(e)))) state.SkipWithError("enqueue failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutboxEnqueue)
    ->ArgName("synchronous")
    ->Arg(2)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// One sync round's lease: the 200 earliest due of 100,000, read back into envelopes.
void BM_OutboxLease200(benchmark::State& state) {
  Fixture f(kQueued);
  const Timestamp now = Timestamp::from_unix_millis(10'000'000);
  for (auto _ : state) {
    auto leased = run(f.storage->lease_due(now, kBatch));
    if (!leased || leased->size() != kBatch) state.SkipWithError("lease failed");
    benchmark::DoNotOptimize(leased);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_OutboxLease200)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One sync round's delete: 200 ids in one statement, from a table of 100,000.
void BM_OutboxDelete200(benchmark::State& state) {
  Fixture f(kQueued);
  const Timestamp now = Timestamp::from_unix_millis(10'000'000);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Uuid> ids;
    const auto leased = run(f.storage->lease_due(now, kBatch));
    for (const auto& entry : leased.value()) ids.push_back(entry.envelope.event_id);
    state.ResumeTiming();
    if (!run(f.storage->delete_entries(ids))) state.SkipWithError("delete failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_OutboxDelete200)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

// What the integrity check costs each start: PRAGMA quick_check over the file with 100,000 queued
// rows, as Storage::open runs it, on a connection of its own.
void BM_QuickCheck(benchmark::State& state) {
  Fixture f(kQueued);
  f.storage.reset();
  const auto path = f.dir / "tolvenar.db";
  auto db = tq_storage::sqlite::Connection::open(path.string()).value();
  (void)db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  for (auto _ : state) {
    auto check = db.prepare("PRAGMA quick_check(3)").value();
    auto row = check.step();
    if (!row || !*row || check.row().text(0).value_or("") != "ok")
      state.SkipWithError("quick_check failed");
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}
BENCHMARK(BM_QuickCheck)->UseRealTime()->Unit(benchmark::kMillisecond);

// The running timer's checkpoint (every 15 s of a run): one guarded UPDATE of the open entry,
// in a table of 10,000 entries, through the storage handle as the timer writes it.
void BM_TimerCheckpoint(benchmark::State& state) {
  Fixture f(0);
  const char* pragma = synchronous_pragma(state);
  const UserId user = UserId::generate();
  const DeviceId device = DeviceId::generate();
  TimeEntryId open = TimeEntryId::generate();
  Storage::Work fill = [&](tq_storage::sqlite::Connection& db) -> Result<void> {
    (void)db.execute_batch(pragma);
    (void)db.execute_batch("BEGIN");
    auto insert = db.prepare(
                        "INSERT INTO time_entries (id, user_id, device_id, started_at_ms, "
                        "ended_at_ms, duration_ms) VALUES (?1, ?2, ?3, ?4, ?5, 60000)")
                      .value();
    for (int i = 0; i < 10'000; ++i) {
      const bool last = i == 9'999;
      const std::string id = last ? open.to_string() : TimeEntryId::generate().to_string();
      const std::optional<std::int64_t> ended =
          last ? std::nullopt : std::optional<std::int64_t>(1'000'000 + i * 1000 + 60'000);
      (void)insert.bind_all(id, user.to_string(), device.to_string(),
                            std::int64_t{1'000'000} + i * 1000, ended);
      (void)insert.run();
      insert.reset();
    }
    (void)db.execute_batch("COMMIT");
    return {};
  };
  (void)run(f.storage->with_connection(std::move(fill)));
  std::uint64_t seconds = 0;
  for (auto _ : state) {
    auto written = run(f.storage->record_duration(open, WallDuration::from_secs(seconds += 15)));
    if (!written || !*written) state.SkipWithError("checkpoint failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerCheckpoint)
    ->ArgName("synchronous")
    ->Arg(2)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
