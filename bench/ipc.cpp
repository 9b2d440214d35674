// Round trips over a real Unix socket: the agent's IPC server (tq_agentd::ipc_server with a
// handler that answers at once) against a bare echo server that answers each frame with a frame
// of the same size as the agent's reply, measured in the same run. Clients are Asio coroutines
// that frame, encode and decode as the desktop does (the echo clients move raw bytes only).
//
// Each benchmark runs its round trips once (Iterations(1)) over 1 or 50 connections that all
// stay busy, and reports the median and 99th percentile of the single round trips.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include "tq_agentd/ipc_server.hpp"
#include "tq_core/async/runtime.hpp"
#include "tq_ipc/codec.hpp"
#include "tq_ipc/messages.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

// A health report as a signed-in user with a running timer sees it (≈ 520 bytes of JSON).
tq_ipc::HealthReport sample_report() {
  const auto now = *tq_core::Timestamp::parse_rfc3339("2026-03-02T08:15:00.250Z");
  tq_ipc::HealthReport r;
  r.as_of = now;
  r.timer = tq_core::TimerSnapshot::of(
      tq_core::TimerState::Running{
          *tq_core::TimeEntryId::parse("0190c3a2-7b1c-7def-8a12-3456789abcde"),
          *tq_core::Timestamp::parse_rfc3339("2026-03-02T08:00:00.125Z"),
          tq_core::WallDuration(5400, 250'000'000)},
      now);
  r.tracking = {tq_core::TrackingState::Active{now}, now};
  r.pending_sync_entries = 17;
  r.screenshot_count = 42;
  r.pending_idle_decision = tq_core::WallDuration(600, 0);
  r.recorded_today_seconds = 19'800;
  return r;
}

class ImmediateHandler final : public tq_agentd::RequestHandler {
 public:
  asio::awaitable<IpcResponse> handle(IpcRequest request) override {
    if (request.get_if<IpcRequest::GetHealth>()) co_return IpcResponse(report_);
    co_return IpcResponse::Pong{};
  }

 private:
  const tq_ipc::HealthReport report_ = sample_report();
};

std::string request_body(const IpcRequest& request) {
  return tq_ipc::codec::encode_body(tq_ipc::RequestEnvelope{1, 1, request});
}

std::string reply_body(const IpcResponse& response) {
  return tq_ipc::codec::encode_body(tq_ipc::ResponseEnvelope{1, 1, response});
}

// Reads each frame and answers with the agent's reply of the same request size.
asio::awaitable<void> echo_connection(
    Socket socket, std::shared_ptr<const std::map<std::size_t, std::string>> replies) {
  for (;;) {
    auto body = co_await tq_ipc::codec::read_frame_bytes(socket);
    if (!body) co_return;
    auto written = co_await tq_ipc::codec::write_frame_bytes(socket, replies->at(body->size()));
    if (!written) co_return;
  }
}

asio::awaitable<void> echo_server(asio::local::stream_protocol::acceptor& acceptor,
                                  std::shared_ptr<const std::map<std::size_t, std::string>> replies,
                                  asio::any_io_executor pool) {
  for (;;) {
    Socket socket(asio::make_strand(pool));
    co_await acceptor.async_accept(socket, asio::use_awaitable);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, echo_connection(std::move(socket), replies), [](std::exception_ptr) {});
  }
}

// Both servers on one runtime of four workers, started once for the whole run.
struct Servers {
  Servers() {
    dir = fs::temp_directory_path() / ("tq-bench-ipc-" + std::to_string(std::random_device()()));
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all);
    agent_path = dir / "agent.sock";
    echo_path = dir / "echo.sock";

    auto listener = tq_agentd::ipc_server::bind_at(agent_path);
    if (!listener) std::abort();
    asio::co_spawn(runtime.executor(),
                   tq_agentd::ipc_server::serve(std::move(*listener),
                                                std::make_shared<ImmediateHandler>(), shutdown),
                   asio::detached);

    auto replies = std::make_shared<std::map<std::size_t, std::string>>();
    (*replies)[request_body(IpcRequest::Ping{}).size()] = reply_body(IpcResponse::Pong{});
    (*replies)[request_body(IpcRequest::GetHealth{}).size()] = reply_body(sample_report());
    echo_acceptor.emplace(runtime.executor(),
                          asio::local::stream_protocol::endpoint(echo_path.string()));
    asio::co_spawn(echo_acceptor->get_executor(),
                   echo_server(*echo_acceptor, replies, runtime.executor()), asio::detached);
  }
  ~Servers() {
    shutdown.cancel();
    runtime.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir, agent_path, echo_path;
  tq_core::async::Runtime runtime{{.workers = 4, .blocking_threads = 1}};
  tq_core::async::CancellationToken shutdown;
  std::optional<asio::local::stream_protocol::acceptor> echo_acceptor;
};

Servers& servers() {
  static Servers s;
  return s;
}

enum class Target { Agent, Echo };

// One client connection: `count` round trips after `warmup` untimed ones; each latency in ns.
asio::awaitable<std::vector<std::int64_t>> client(fs::path path, Target target, IpcRequest request,
                                                  int warmup, int count) {
  Socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(path.string()),
                                asio::use_awaitable);
  const std::string raw = request_body(request);
  std::uint64_t next_id = 1;
  std::vector<std::int64_t> samples;
  samples.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < warmup + count; ++i) {
    const auto start = Clock::now();
    if (target == Target::Agent) {
      const tq_ipc::RequestEnvelope envelope{next_id++, tq_ipc::PROTOCOL_VERSION, request};
      if (!co_await tq_ipc::codec::write_frame(socket, envelope)) std::abort();
      auto reply = co_await tq_ipc::codec::read_frame<tq_ipc::ResponseEnvelope>(socket);
      if (!reply) std::abort();
      benchmark::DoNotOptimize(reply->response);
    } else {
      if (!co_await tq_ipc::codec::write_frame_bytes(socket, raw)) std::abort();
      auto reply = co_await tq_ipc::codec::read_frame_bytes(socket);
      if (!reply) std::abort();
      benchmark::DoNotOptimize(*reply);
    }
    if (i >= warmup) samples.push_back((Clock::now() - start).count());
  }
  co_return samples;
}

void round_trips(benchmark::State& state, Target target, IpcRequest request) {
  Servers& s = servers();
  const int connections = static_cast<int>(state.range(0));
  const int per_connection = connections == 1 ? 20'000 : 1'000;
  const fs::path path = target == Target::Agent ? s.agent_path : s.echo_path;
  asio::thread_pool clients(4);
  std::vector<std::int64_t> all;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<std::future<std::vector<std::int64_t>>> running;
    for (int c = 0; c < connections; ++c)
      running.push_back(asio::co_spawn(asio::make_strand(clients),
                                       client(path, target, request, 200, per_connection),
                                       asio::use_future));
    for (auto& r : running) {
      auto samples = r.get();
      all.insert(all.end(), samples.begin(), samples.end());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) {
    return static_cast<double>(
               all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]) /
           1000.0;
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["round_trips"] = static_cast<double>(all.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
}

void configure(benchmark::internal::Benchmark* b) {
  b->Arg(1)
      ->Arg(50)
      ->ArgName("connections")
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(round_trips, echo_ping_size, Target::Echo, IpcRequest::Ping{})->Apply(configure);
BENCHMARK_CAPTURE(round_trips, agent_ping, Target::Agent, IpcRequest::Ping{})->Apply(configure);
BENCHMARK_CAPTURE(round_trips, echo_health_size, Target::Echo, IpcRequest::GetHealth{})
    ->Apply(configure);
BENCHMARK_CAPTURE(round_trips, agent_get_health, Target::Agent, IpcRequest::GetHealth{})
    ->Apply(configure);

}  // namespace
