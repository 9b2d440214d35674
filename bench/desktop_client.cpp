// The desktop's agent client against the real agent (the built tolvenar-agentd in throwaway
// folders; run under scripts/with-test-services for its Secret Service): one
// ipc_client::request(Ping) per round trip (connect, peer check, write, read, decode, close),
// beside the agent's own Ping round trip over one kept connection, measured in the same run.
//
// The agent's own figure is taken on the event loop of a runtime, as the agent serves; the client
// runs where the shell runs its commands: on a strand of its own on the workers of a runtime
// shaped as the native program's (one worker). Each benchmark runs its round trips once
// (Iterations(1)) and reports the median and 99th percentile of the single round trips.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>

#include "ipc_client/ipc_client.hpp"
#include "tq_agent_harness/agent_process.hpp"
#include "tq_core/async/runtime.hpp"
#include "tq_ipc/codec.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tq_ipc::IpcRequest;

constexpr int kWarmup = 200;
constexpr int kRoundTrips = 5'000;

struct Agent {
  Agent() {
    ::setenv("XDG_RUNTIME_DIR", home.socket_path().parent_path().c_str(), 1);
    process.emplace(home);
    if (!process->wait_until_serving()) std::abort();
  }
  ~Agent() { process->stop(); }
  tq_agent_harness::AgentHome home;
  std::optional<tq_agent_harness::AgentProcess> process;
};

Agent& agent() {
  static Agent a;
  return a;
}

void report(benchmark::State& state, std::vector<std::int64_t> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return static_cast<double>(
               samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]) /
           1000.0;
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["round_trips"] = static_cast<double>(samples.size());
}

// The agent's own figure: Ping and Pong over one connection that stays open, framed, encoded and
// decoded with tq-ipc's codec.
void agent_ping_kept_connection(benchmark::State& state) {
  const std::string path = agent().home.socket_path().string();
  tq_core::async::Runtime runtime({.workers = 2, .blocking_threads = 1, .event_loop = true});
  std::vector<std::int64_t> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    samples = runtime.block_on(asio::co_spawn(
        runtime.event_loop_executor(),
        [path]() -> asio::awaitable<std::vector<std::int64_t>> {
          asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
          co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                        asio::use_awaitable);
          std::vector<std::int64_t> out;
          for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
            const auto t = Clock::now();
            const tq_ipc::RequestEnvelope envelope{static_cast<std::uint64_t>(i) + 1, 1,
                                                   IpcRequest::Ping{}};
            if (!co_await tq_ipc::codec::write_frame(socket, envelope)) std::abort();
            auto reply = co_await tq_ipc::codec::read_frame<tq_ipc::ResponseEnvelope>(socket);
            if (!reply) std::abort();
            if (i >= kWarmup) out.push_back((Clock::now() - t).count());
          }
          co_return out;
        }(),
        asio::use_awaitable));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  report(state, std::move(samples));
}

// The desktop's request: a connection of its own each time.
void client_request_ping(benchmark::State& state) {
  agent();
  tq_core::async::Runtime runtime({.workers = 1, .blocking_threads = 4});
  std::vector<std::int64_t> samples;
  const auto requests = []() -> asio::awaitable<std::vector<std::int64_t>> {
    std::vector<std::int64_t> out;
    for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
      const auto t = Clock::now();
      auto reply = co_await tolvenar_desktop::ipc_client::request(IpcRequest::Ping{});
      if (!reply) std::abort();
      if (i >= kWarmup) out.push_back((Clock::now() - t).count());
    }
    co_return out;
  };
  for (auto _ : state) {
    const auto start = Clock::now();
    samples = runtime.block_on(
        asio::co_spawn(runtime.executor(), requests(), asio::use_awaitable));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  report(state, std::move(samples));
}

BENCHMARK(agent_ping_kept_connection)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(client_request_ping)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
