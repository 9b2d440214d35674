// Encoding and decoding of outbox envelopes: a small timer event, and an observation carrying a
// screenshot (the largest envelope the agent writes, about 100 KB of Base64).
#include <benchmark/benchmark.h>

#include "tq_core/events.hpp"
#include "tq_core/uuid.hpp"

namespace {

tq_core::EventEnvelope make(tq_core::DomainEvent event) {
  tq_core::ManualClock clock(tq_core::Timestamp::from_unix(1'797'304'578, 250'000'000).value());
  return tq_core::EventEnvelope::make(std::move(event), tq_core::DeviceId::generate(), clock);
}

tq_core::EventEnvelope timer_paused() {
  return make(tq_core::events::TimerPaused{tq_core::TimeEntryId::generate(),
                                           tq_core::WallDuration(754, 0)});
}

tq_core::EventEnvelope screenshot() {
  std::string base64(100'000, 'A');
  for (std::size_t i = 0; i < base64.size(); ++i) base64[i] = "AZaz09+/"[i % 8];
  return make(tq_core::events::ObservationRecorded{tq_core::Observation{
      tq_core::new_uuid_v7(), tq_core::new_uuid_v7(), tq_core::DeviceId::generate(),
      tq_core::Timestamp::from_unix(1'797'304'578, 0).value(),
      tq_core::Screenshot{std::move(base64), 1600, 900, false}}});
}

void Encode(benchmark::State& state, tq_core::EventEnvelope (*fixture)()) {
  const auto envelope = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = envelope.to_json_bytes();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void Decode(benchmark::State& state, tq_core::EventEnvelope (*fixture)()) {
  const auto text = fixture().to_json_bytes();
  for (auto _ : state) {
    auto envelope = tq_core::EventEnvelope::from_json_bytes(text);
    benchmark::DoNotOptimize(envelope);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(Encode, timer_paused, timer_paused);
BENCHMARK_CAPTURE(Decode, timer_paused, timer_paused);
BENCHMARK_CAPTURE(Encode, screenshot, screenshot);
BENCHMARK_CAPTURE(Decode, screenshot, screenshot);

}  // namespace
