// The agent against a company server that misbehaves, measured on the built tolvenar-agentd with
// a signed-in user and the fake company server in this process:
//
//   server_trouble health [--connections 50] [--round-trips 200] [--in-flight 25]
//     GetHealth round trips on busy connections with the server answering, then again while the
//     server accepts connections and never answers and server-bound requests wait on it, and once
//     more with the server answering again.
//   server_trouble memory [--bytes 1073741824]
//     The agent's peak resident memory while the server sends a reply body of that size, as a
//     2xx reply and as an error reply.
//   server_trouble kills [--events 3000] [--kills 12] [--interval-ms 8000] [--delay-ms 50]
//     Drains that many queued events into a server that answers each after the delay, killing
//     the agent (SIGKILL) every interval and starting it again, then lets it finish and counts
//     the events the server received more than once.
//
// Run it through scripts/with-test-services (the agent needs the Secret Service).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tq_agent_harness/agent_process.hpp"
#include "tq_fake_odoo/fake_odoo.hpp"
#include "tq_system/agent_secrets.hpp"
#include "tq_system/database.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tq_agent_harness::AgentHome;
using tq_agent_harness::AgentProcess;
using tq_agent_harness::IpcClient;
using tq_fake_odoo::Behaviour;
using tq_fake_odoo::Endpoint;
using tq_fake_odoo::FakeOdooServer;
using tq_ipc::IpcRequest;

std::map<std::string, long> parse(int argc, char** argv, std::map<std::string, long> defaults) {
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = std::string(argv[i]).substr(2);
    if (!defaults.contains(name)) {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      std::exit(2);
    }
    defaults[name] = std::atol(argv[i + 1]);
  }
  return defaults;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A home with a signed-in user, pointed at `server`.
void prepare(AgentHome& home, const FakeOdooServer& server) {
  tq_system::clear_agent_secrets();
  tq_system::seed_signed_in_user(home);
  home.set_env("TOLVENAR_ODOO_BASE_URL", server.base_url());
  home.set_env("TOLVENAR_ODOO_API_KEY", server.api_key());
}

// The agent serving, its first exchanges with the server over.
void start(AgentProcess& agent, const FakeOdooServer& server) {
  if (!agent.wait_until_serving() ||
      !wait_for([&] { return !server.requests_to(Endpoint::Today).empty(); }, 15s)) {
    std::fprintf(stderr, "the agent did not start: %s\n", agent.stderr_text().c_str());
    std::exit(1);
  }
}

long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// ---- health --------------------------------------------------------------------------------

struct Latencies {
  double p50_us = 0, p99_us = 0, max_us = 0;
  std::size_t count = 0, failed = 0;
};

Latencies health_round_trips(const AgentHome& home, long connections, long round_trips) {
  std::mutex lock;
  std::vector<double> all;
  std::size_t failed = 0;
  std::vector<std::thread> clients;
  for (long c = 0; c < connections; ++c) {
    clients.emplace_back([&] {
      auto client = IpcClient::connect(home.socket_path());
      std::vector<double> mine;
      std::size_t lost = 0;
      for (long i = 0; client && i < round_trips; ++i) {
        const auto begin = Clock::now();
        const auto reply = client->request(IpcRequest::GetHealth{}, 30s);
        const auto end = Clock::now();
        if (!reply) {
          ++lost;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
      }
      if (!client) lost = static_cast<std::size_t>(round_trips);
      std::lock_guard guard(lock);
      all.insert(all.end(), mine.begin(), mine.end());
      failed += lost;
    });
  }
  for (auto& client : clients) client.join();
  std::sort(all.begin(), all.end());
  Latencies out;
  out.count = all.size();
  out.failed = failed;
  if (all.empty()) return out;
  out.p50_us = all[all.size() / 2];
  out.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  out.max_us = all.back();
  return out;
}

int health(const std::map<std::string, long>& o) {
  FakeOdooServer server;
  AgentHome home;
  prepare(home, server);
  AgentProcess agent(home);
  start(agent, server);

  const auto show = [](const char* what, const Latencies& l) {
    std::printf("%-34s %8zu %6zu %10.0f %10.0f %10.0f\n", what, l.count, l.failed, l.p50_us,
                l.p99_us, l.max_us);
  };
  const std::string title =
      "GetHealth, " + std::to_string(o.at("connections")) + " busy connection(s)";
  std::printf("%-34s %8s %6s %10s %10s %10s\n", title.c_str(), "trips", "lost", "p50 us", "p99 us",
              "max us");
  show("server answering", health_round_trips(home, o.at("connections"), o.at("round-trips")));

  server.hang();
  std::vector<std::thread> callers;
  for (long i = 0; i < o.at("in-flight"); ++i)
    callers.emplace_back([&] { (void)agent.request(IpcRequest::ListProjects{}, 200ms); });
  for (auto& caller : callers) caller.join();
  if (!wait_for(
          [&] { return server.hung_connections() >= static_cast<std::size_t>(o.at("in-flight")); },
          10s))
    std::fprintf(stderr, "only %zu requests reached the hanging server\n",
                 server.hung_connections());
  const auto hung_at = Clock::now();
  const auto hanging = health_round_trips(home, o.at("connections"), o.at("round-trips"));
  const auto took = std::chrono::duration<double>(Clock::now() - hung_at).count();
  const std::size_t held = server.hung_connections();
  show("server hanging, requests waiting", hanging);
  server.come_back();
  show("server answering again",
       health_round_trips(home, o.at("connections"), o.at("round-trips")));
  std::printf("(%zu connections held by the hanging server; measured within %.1f s of 60 s)\n",
              held, took);
  agent.stop();
  tq_system::clear_agent_secrets();
  return 0;
}

// ---- memory --------------------------------------------------------------------------------

int memory(const std::map<std::string, long>& o) {
  FakeOdooServer server;
  AgentHome home;
  prepare(home, server);
  AgentProcess agent(home);
  start(agent, server);
  const auto bytes = static_cast<std::uint64_t>(o.at("bytes"));
  std::printf("%-28s %12s %12s %12s\n", "reply", "peak KiB", "after KiB", "server sent");
  std::printf("%-28s %12ld %12ld %12s\n", "(before)", status_kib(agent.pid(), "VmHWM:"),
              status_kib(agent.pid(), "VmRSS:"), "-");
  for (const int status : {200, 500}) {
    server.set(Endpoint::Projects, Behaviour{.status = status, .flood_bytes = bytes});
    const auto before = server.flooded_bytes();
    (void)agent.request(IpcRequest::ListProjects{}, 120s);
    server.come_back();  // waits for the flood to end
    const std::string what =
        "HTTP " + std::to_string(status) + ", " + std::to_string(bytes >> 20) + " MiB body";
    std::printf("%-28s %12ld %12ld %9llu MiB\n", what.c_str(), status_kib(agent.pid(), "VmHWM:"),
                status_kib(agent.pid(), "VmRSS:"),
                static_cast<unsigned long long>((server.flooded_bytes() - before) >> 20));
  }
  agent.stop();
  tq_system::clear_agent_secrets();
  return 0;
}

// ---- kills ---------------------------------------------------------------------------------

void seed_outbox(const AgentHome& home, long events) {
  const tq_core::DeviceId device =
      *tq_core::DeviceId::parse(*tq_agent_harness::read_file(home.data_dir() / "device-id"));
  auto db = tq_system::open_database(home.database_path());
  (void)db.execute_batch("BEGIN");
  auto insert =
      db.prepare(
            "INSERT INTO outbox (event_id, device_id, occurred_at_ms, envelope, attempts, "
            "next_attempt_at_ms) VALUES (?1, ?2, ?3, ?4, 0, ?3)")
          .value();
  const tq_core::SystemClock clock;
  for (long i = 0; i < events; ++i) {
    const auto envelope =
        tq_core::EventEnvelope::make(tq_core::events::TrackingResumed{}, device, clock);
    const std::string id = tq_core::fmt_uuid_hyphenated(envelope.event_id);
    const std::string text = envelope.to_json_bytes();
    insert.reset();
    (void)insert.bind(1, std::string_view(id));
    (void)insert.bind(2, std::string_view(device.to_string()));
    (void)insert.bind(3, envelope.occurred_at.unix_millis());
    (void)insert.bind(4, tq_storage::sqlite::Blob{std::span(
                             reinterpret_cast<const std::uint8_t*>(text.data()), text.size())});
    (void)insert.step();
  }
  (void)db.execute_batch("COMMIT");
}

std::int64_t queued(const AgentHome& home) {
  auto db = tq_system::open_database(home.database_path());
  auto count = db.prepare("SELECT COUNT(*) FROM outbox").value();
  (void)count.step();
  return count.row().int64(0).value_or(-1);
}

int kills(const std::map<std::string, long>& o) {
  FakeOdooServer server;
  AgentHome home;
  prepare(home, server);
  seed_outbox(home, o.at("events"));
  server.set(Endpoint::Events, Behaviour{.delay = std::chrono::milliseconds(o.at("delay-ms"))});

  const auto started = Clock::now();
  for (long k = 0; k < o.at("kills"); ++k) {
    AgentProcess agent(home);
    if (!agent.wait_until_serving()) {
      std::fprintf(stderr, "the agent did not start: %s\n", agent.stderr_text().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(o.at("interval-ms")));
    agent.kill();
    std::printf("kill %2ld: %6lld queued\n", k + 1, static_cast<long long>(queued(home)));
    std::fflush(stdout);
  }
  {
    AgentProcess agent(home);
    agent.wait_until_serving();
    wait_for([&] { return queued(home) == 0; }, 30min);
    agent.stop();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  std::map<std::string, int> sent;
  for (const auto& request : server.requests_to(Endpoint::Events)) {
    const auto at = request.body.find(R"("event_id":")");
    if (at == std::string::npos) continue;
    ++sent[request.body.substr(at + 12, 36)];
  }
  long total = 0, twice = 0, most = 0;
  for (const auto& [id, times] : sent) {
    total += times;
    if (times > 1) ++twice;
    most = std::max<long>(most, times);
  }
  const long duplicates = total - static_cast<long>(sent.size());
  std::printf(
      "events %ld, kills %ld, server received %ld (%zu distinct), duplicates %ld (%.1f per "
      "kill), events sent more than once %ld, at most %ld times, %lld left queued, %.0f s\n",
      o.at("events"), o.at("kills"), total, sent.size(), duplicates,
      static_cast<double>(duplicates) / static_cast<double>(o.at("kills")), twice, most,
      static_cast<long long>(queued(home)), seconds);
  tq_system::clear_agent_secrets();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "health")
    return health(
        parse(argc, argv, {{"connections", 50}, {"round-trips", 200}, {"in-flight", 25}}));
  if (mode == "memory") return memory(parse(argc, argv, {{"bytes", 1L << 30}}));
  if (mode == "kills")
    return kills(parse(argc, argv,
                       {{"events", 3000}, {"kills", 12}, {"interval-ms", 8000}, {"delay-ms", 50}}));
  std::fprintf(stderr, "usage: server_trouble health|memory|kills [--option value ...]\n");
  return 2;
}
