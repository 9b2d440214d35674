// The upload path: draining the outbox through the mock transport (the engine and the database
// alone), and uploading to the fake company server over one kept-alive loopback connection.
//
//   build/bench/bench_sync --benchmark_counters_tabular=true

#include <filesystem>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "tq_core/async/runtime.hpp"
#include "tq_core/events.hpp"
#include "tq_core/uuid.hpp"
#include "tq_fake_odoo/fake_odoo.hpp"
#include "tq_storage/storage.hpp"
#include "tq_sync/engine.hpp"
#include "tq_sync/mock_transport.hpp"
#include "tq_sync/odoo_transport.hpp"

namespace {

constexpr int kEntries = 10'000;

class NullPublisher final : public tq_bus::EventPublisher {
 public:
  asio::awaitable<tq_core::Result<void>> publish(tq_core::EventEnvelope) override {
    co_return tq_core::Result<void>{};
  }
};

std::vector<tq_core::EventEnvelope> envelopes(tq_core::DeviceId device,
                                              const tq_core::Clock& clock) {
  std::vector<tq_core::EventEnvelope> out;
  out.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    tq_core::DomainEvent event;
    if (i % 2 == 0)
      event = tq_core::events::TimerPaused{tq_core::TimeEntryId::generate(), {60, 0}};
    else
      event = tq_core::events::ObservationRecorded{
          tq_core::Observation{tq_core::new_uuid_v7(), tq_core::new_uuid_v7(), device, clock.now(),
                               tq_core::ActiveWindow{"editor", "main.cpp - tolvenar"}}};
    out.push_back(tq_core::EventEnvelope::make(std::move(event), device, clock));
  }
  return out;
}

// A database in a folder of its own, removed at the end.
struct Outbox {
  explicit Outbox(tq_core::async::Runtime& runtime)
      : dir(std::filesystem::temp_directory_path() /
            ("tq-bench-sync-" + tq_core::fmt_uuid_hyphenated(tq_core::new_uuid_v7()))) {
    std::filesystem::create_directories(dir);
    storage = *runtime.block_on(
        tq_storage::Storage::open(runtime.blocking_executor(), dir / "tolvenar.db", nullptr));
  }
  ~Outbox() {
    storage.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  void fill(tq_core::async::Runtime& runtime, const std::vector<tq_core::EventEnvelope>& all) {
    runtime.block_on([&]() -> asio::awaitable<void> {
      for (const auto& e : all) (void)co_await storage->enqueue(e);
    }());
  }
  std::filesystem::path dir;
  std::shared_ptr<tq_storage::Storage> storage;
};

void drain(benchmark::State& state, tq_core::async::Runtime& runtime, Outbox& outbox,
           std::shared_ptr<tq_sync::SyncTransport> transport,
           std::shared_ptr<tq_core::SystemClock> clock, tq_core::DeviceId device) {
  tq_sync::SyncEngine engine(device, outbox.storage, std::move(transport),
                             std::make_shared<NullPublisher>(), clock);
  std::int64_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    outbox.fill(runtime, envelopes(device, *clock));
    state.ResumeTiming();
    auto result = runtime.block_on(engine.run_once("manual"));
    if (!result || *result != kEntries) state.SkipWithError("not every entry was delivered");
    sent += result.value_or(0);
  }
  state.SetItemsProcessed(sent);
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}

void BM_DrainOutboxThroughMock(benchmark::State& state) {
  tq_core::async::Runtime runtime;
  Outbox outbox(runtime);
  auto clock = std::make_shared<tq_core::SystemClock>();
  drain(state, runtime, outbox, std::make_shared<tq_sync::MockTransport>(clock), clock,
        tq_core::DeviceId::generate());
}
BENCHMARK(BM_DrainOutboxThroughMock)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The transport alone: deliveries one after another, as a sync run makes them.
void BM_UploadToFakeServer(benchmark::State& state) {
  tq_core::async::Runtime runtime;
  tq_fake_odoo::FakeOdooServer server;
  const auto device = tq_core::DeviceId::generate();
  auto transport = std::make_shared<tq_sync::OdooHttpTransport>(
      tq_sync::OdooSettings{server.base_url(), server.api_key(), "bench", "Linux", "0.1.0", device},
      std::make_shared<tq_sync::HttpClient>(runtime.executor()));
  tq_core::SystemClock clock;
  std::vector<tq_sync::SyncPayload> payloads;
  for (const auto& e : envelopes(device, clock))
    payloads.push_back(*tq_sync::encode_payload(e, device, 0, nullptr));

  std::int64_t sent = 0;
  for (auto _ : state) {
    auto ok = runtime.block_on([&]() -> asio::awaitable<bool> {
      for (const auto& p : payloads)
        if (!co_await transport->deliver(p)) co_return false;
      co_return true;
    }());
    if (!ok) state.SkipWithError("a delivery failed");
    sent += kEntries;
  }
  state.SetItemsProcessed(sent);
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["connections"] = static_cast<double>(server.connection_count());
}
BENCHMARK(BM_UploadToFakeServer)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole path: a sync run from the outbox to the fake server.
void BM_SyncRunToFakeServer(benchmark::State& state) {
  tq_core::async::Runtime runtime;
  tq_fake_odoo::FakeOdooServer server;
  Outbox outbox(runtime);
  const auto device = tq_core::DeviceId::generate();
  auto transport = std::make_shared<tq_sync::OdooHttpTransport>(
      tq_sync::OdooSettings{server.base_url(), server.api_key(), "bench", "Linux", "0.1.0", device},
      std::make_shared<tq_sync::HttpClient>(runtime.executor()));
  drain(state, runtime, outbox, transport, std::make_shared<tq_core::SystemClock>(), device);
  state.counters["connections"] = static_cast<double>(server.connection_count());
}
BENCHMARK(BM_SyncRunToFakeServer)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
