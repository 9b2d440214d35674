// Cold start of the built tolvenar-agentd to its first answered Ping, without a server: the time
// from spawning the process until a Ping on its socket is answered with Pong (polled every
// millisecond). Run under scripts/with-test-services, which provides the Secret Service.
//
// EmptyHome starts each time in empty folders (new device identity, new database and its
// migrations; the storage key is in the keyring after the first start). ExistingHome restarts
// an agent in the folders of an earlier run, as at a login.

#include <chrono>
#include <optional>

#include <benchmark/benchmark.h>

#include "tq_agent_harness/agent_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tq_agent_harness::AgentHome;
using tq_agent_harness::AgentProcess;

// One start, measured; false when the agent did not answer.
bool timed_start(benchmark::State& state, const AgentHome& home) {
  const auto started = Clock::now();
  AgentProcess agent(home);
  const bool serving = agent.wait_until_serving();
  const std::chrono::duration<double> elapsed = Clock::now() - started;
  if (!serving) {
    state.SkipWithError(("the agent did not answer: " + agent.stderr_text()).c_str());
    return false;
  }
  state.SetIterationTime(elapsed.count());
  if (agent.stop() != 0) {
    state.SkipWithError("the agent did not stop in order");
    return false;
  }
  return true;
}

void EmptyHome(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<AgentHome> home;
    home.emplace();
    state.ResumeTiming();
    if (!timed_start(state, *home)) break;
  }
}

void ExistingHome(benchmark::State& state) {
  AgentHome home;
  {
    AgentProcess first(home);
    if (!first.wait_until_serving() || first.stop() != 0) {
      state.SkipWithError("the first start failed");
      return;
    }
  }
  for (auto _ : state) {
    if (!timed_start(state, home)) break;
  }
}

BENCHMARK(EmptyHome)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);
BENCHMARK(ExistingHome)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

}  // namespace
