// Two figures of the built tolvenar-agentd when things go wrong around it:
//
//   kills    the timer runs, the agent is killed (SIGKILL) after a random run of 5 to 60 s and
//            started again, the paused timer resumed; per kill, the running time against what the
//            time entry gained, i.e. the tracked time each kill lost.
//   silent   a company server that accepts connections and never answers, and a signed-in user
//            (so that start-up has both the registration and the device policy to ask for): the
//            time from spawning the agent to its first answered Ping.
//   stops    the timer runs and tracking is on (an activity window in progress most of the
//            time), the agent gets SIGTERM after a random run of 3 to 40 s: the time from the
//            signal to the process's end.
//
//   agent_crash_and_silence kills [--count N] [--seed S]
//   agent_crash_and_silence silent [--count N]
//   agent_crash_and_silence stops [--count N] [--seed S]
//
// Run it under scripts/with-test-services (the Secret Service); see docs/performance.md.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>

#include "tq_agent_harness/agent_process.hpp"
#include "tq_system/agent_secrets.hpp"
#include "tq_system/database.hpp"
#include "tq_system/silent_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tq_agent_harness::AgentHome;
using tq_agent_harness::AgentProcess;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A home as an earlier run left it with a user signed in, the credential store holding no other
// run's secrets, and no display for the agent to watch.
void seed_signed_in_home(AgentHome& home) {
  home.set_env("DISPLAY", std::nullopt);
  tq_system::clear_agent_secrets();
  tq_system::seed_signed_in_user(home);
}

bool acked(AgentProcess& agent, const IpcRequest& request) {
  const auto reply = agent.request(request);
  return reply && reply->get_if<IpcResponse::Ack>() != nullptr;
}

// Waits for a freshly started agent and sets its timer running: started on the first run,
// resumed on the later ones (a restarted agent finds the timer paused). The moment it was asked
// to run, or none when either step failed (said on standard error).
std::optional<Clock::time_point> run_timer(AgentProcess& agent, bool first_run) {
  if (!agent.wait_until_serving()) {
    std::fprintf(stderr, "the agent did not answer: %s\n", agent.stderr_text().c_str());
    return std::nullopt;
  }
  const auto resumed_at = Clock::now();
  if (!acked(agent, first_run ? IpcRequest(IpcRequest::StartTimer{})
                              : IpcRequest(IpcRequest::ResumeTimer{}))) {
    std::fprintf(stderr, "the timer did not run\n");
    return std::nullopt;
  }
  return resumed_at;
}

int kills(int count, unsigned seed) {
  AgentHome home;
  seed_signed_in_home(home);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> run_ms(5'000, 60'000);

  std::printf("%-5s %9s %11s %9s\n", "kill", "ran (s)", "credited", "lost (s)");
  double ran_total = 0, lost_total = 0, lost_max = 0;
  std::int64_t stored_before = 0;
  for (int k = 1; k <= count; ++k) {
    AgentProcess agent(home);
    const auto resumed_at = run_timer(agent, k == 1);
    if (!resumed_at) return 1;
    std::this_thread::sleep_until(*resumed_at + std::chrono::milliseconds(run_ms(random)));
    agent.kill();
    const double ran = seconds_since(*resumed_at);
    const auto entries = tq_system::time_entries(home.database_path());
    if (entries.size() != 1) {
      std::fprintf(stderr, "expected one time entry, found %zu\n", entries.size());
      return 1;
    }
    const double credited = static_cast<double>(entries[0].duration_ms - stored_before) / 1000.0;
    stored_before = entries[0].duration_ms;
    const double lost = ran - credited;
    ran_total += ran;
    lost_total += lost;
    lost_max = std::max(lost_max, lost);
    std::printf("%-5d %9.1f %11.1f %9.1f\n", k, ran, credited, lost);
  }
  std::printf(
      "\n%d kills: ran %.0f s, lost %.0f s (%.0f %%), %.1f s per kill on average, %.1f s "
      "at most\n",
      count, ran_total, lost_total, 100.0 * lost_total / ran_total, lost_total / count, lost_max);
  tq_system::clear_agent_secrets();
  return 0;
}

// One start of a seeded home (a signed-in user), with `server_url` as its company server when
// given: milliseconds to the first answered Ping, or a negative number when none came.
double first_ping_ms(const std::optional<std::string>& server_url) {
  AgentHome home;
  seed_signed_in_home(home);
  if (server_url) {
    home.set_env("TOLVENAR_ODOO_BASE_URL", *server_url);
    home.set_env("TOLVENAR_ODOO_API_KEY", "key-of-a-silent-server");
  }
  const auto started = Clock::now();
  AgentProcess agent(home);
  if (!agent.wait_until_serving(std::chrono::minutes(3))) {
    std::fprintf(stderr, "the agent did not answer: %s\n", agent.stderr_text().c_str());
    return -1;
  }
  const double elapsed = seconds_since(started) * 1000.0;
  agent.stop(std::chrono::seconds(30));
  return elapsed;
}

void print_spread(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-32s median %6.0f ms, fastest %6.0f ms, slowest %6.0f ms\n", what,
              ms[ms.size() / 2], ms.front(), ms.back());
}

// Starts with a silent server and, in turn with them, without a server, for a floor taken under
// the same load.
int silent(int count) {
  std::vector<double> with_silent, without;
  for (int i = 0; i < count; ++i) {
    tq_system::SilentServer server;
    const double silent_ms = first_ping_ms(server.base_url());
    const double floor_ms = first_ping_ms(std::nullopt);
    if (silent_ms < 0 || floor_ms < 0) return 1;
    with_silent.push_back(silent_ms);
    without.push_back(floor_ms);
  }
  std::printf("first Ping of a signed-in agent, %d starts each:\n", count);
  print_spread("  with a silent company server", with_silent);
  print_spread("  without a company server", without);
  tq_system::clear_agent_secrets();
  return 0;
}

int stops(int count, unsigned seed) {
  AgentHome home;
  seed_signed_in_home(home);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> run_ms(3'000, 40'000);

  std::printf("%-5s %9s %12s %5s\n", "stop", "ran (s)", "stopped (ms)", "exit");
  std::vector<double> stopped;
  for (int k = 1; k <= count; ++k) {
    AgentProcess agent(home);
    const auto resumed_at = run_timer(agent, k == 1);
    if (!resumed_at) return 1;
    // A restarted agent resumes the timer but not tracking, which was stopped with the process.
    if (k > 1 && !acked(agent, IpcRequest::StartTracking{})) {
      std::fprintf(stderr, "tracking did not start\n");
      return 1;
    }
    std::this_thread::sleep_until(*resumed_at + std::chrono::milliseconds(run_ms(random)));
    const auto signalled = Clock::now();
    agent.send_signal(SIGTERM);
    const auto code = agent.wait_exit(std::chrono::seconds(60));
    const double ms = seconds_since(signalled) * 1000.0;
    stopped.push_back(ms);
    std::printf("%-5d %9.1f %12.0f %5d\n", k,
                std::chrono::duration<double>(signalled - *resumed_at).count(), ms,
                code.value_or(-1));
  }
  std::sort(stopped.begin(), stopped.end());
  std::printf("\n%d stops: median %.0f ms, fastest %.0f ms, slowest %.0f ms\n", count,
              stopped[stopped.size() / 2], stopped.front(), stopped.back());
  tq_system::clear_agent_secrets();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s kills|silent|stops [--count N] [--seed S]\n", argv[0]);
    return 2;
  }
  const std::string_view what = argv[1];
  int count = what == "kills" ? 10 : 5;
  unsigned seed = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--count") count = std::atoi(argv[i + 1]);
    if (option == "--seed") seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
  }
  if (count <= 0) return 2;
  if (what == "kills") return kills(count, seed);
  if (what == "silent") return silent(count);
  if (what == "stops") return stops(count, seed);
  return 2;
}
