// The desktop probes against $DISPLAY (start Xvfb to measure): each reading made directly on the
// calling thread, and made through TimedProbes, which hands it to the probes' own thread and
// waits for it with a time limit, as the collectors do.
#include "tq_platform/probes.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "tq_platform/timed_probes.hpp"

namespace {

// Runs one probe call to its end on `io`, as a collector's task awaits it.
template <typename T>
void await_on(asio::io_context& io, asio::awaitable<T> call) {
  asio::co_spawn(io, std::move(call), [](std::exception_ptr, auto&&... answer) {
    (benchmark::DoNotOptimize(answer), ...);
  });
  io.restart();
  io.run();
}

// One connection for the whole run: Xvfb now and then refuses a client that connects the moment
// another one has left.
std::shared_ptr<tq_platform::Platform> display(benchmark::State& state) {
  static const auto platform = tq_platform::open_platform();
  if (platform->sample_input().desktop_answered) return platform;
  state.SkipWithError("no display: set DISPLAY to a running X server");
  return nullptr;
}

void BM_SampleDirect(benchmark::State& state) {
  auto platform = display(state);
  if (!platform) return;
  for (auto _ : state) benchmark::DoNotOptimize(platform->sample_input());
}
BENCHMARK(BM_SampleDirect)->UseRealTime();

void BM_SampleTimed(benchmark::State& state) {
  auto platform = display(state);
  if (!platform) return;
  tq_platform::TimedProbes probes(platform);
  asio::io_context io;
  for (auto _ : state) await_on(io, probes.sample_input());
}
BENCHMARK(BM_SampleTimed)->UseRealTime();

void BM_WindowDirect(benchmark::State& state) {
  auto platform = display(state);
  if (!platform) return;
  for (auto _ : state) benchmark::DoNotOptimize(platform->foreground_window());
}
BENCHMARK(BM_WindowDirect)->UseRealTime();

void BM_WindowTimed(benchmark::State& state) {
  auto platform = display(state);
  if (!platform) return;
  tq_platform::TimedProbes probes(platform);
  asio::io_context io;
  for (auto _ : state) await_on(io, probes.foreground_window());
}
BENCHMARK(BM_WindowTimed)->UseRealTime();

}  // namespace
