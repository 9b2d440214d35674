// The agent's footprint while it tracks: seeds a private home with a signed-in user, starts the
// built tolvenar-agentd on $DISPLAY, starts tracking, lets start-up and the first collections pass,
// then samples /proc/<pid>/stat, /proc/<pid>/status and each thread's context switches once a
// second for the given minutes, and prints CPU time as a share of one core, resident memory and
// how often each thread woke.
//
//   agent_footprint [--minutes N] [--settle SECONDS]
//
// Run it through bench/agent_footprint.sh, which provides the X server, the user input that keeps
// the idle watchdog from pausing tracking, and the private keyring.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "tq_agent_harness/agent_process.hpp"
#include "tq_system/database.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tq_agent_harness::AgentHome;
using tq_agent_harness::AgentProcess;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

struct Options {
  double minutes = 10;
  int settle_seconds = 30;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--minutes") {
      o.minutes = std::atof(value.c_str());
    } else if (arg == "--settle") {
      o.settle_seconds = std::atoi(value.c_str());
    } else {
      return std::nullopt;
    }
  }
  if (o.minutes <= 0 || o.settle_seconds < 0) return std::nullopt;
  return o;
}

// User plus system CPU time of the whole process, in clock ticks (fields 14 and 15 of stat,
// counted after the command name, which may hold spaces).
std::optional<std::uint64_t> cpu_ticks(pid_t pid) {
  const auto text = tq_agent_harness::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return utime + stime;
}

// A "Name:   value kB" line of a status file, as a number.
std::optional<std::uint64_t> status_value(const fs::path& status, std::string_view name) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    std::uint64_t value = 0;
    const auto begin = line.find_first_not_of(" \t", name.size() + 1);
    if (begin == std::string::npos) return std::nullopt;
    std::from_chars(line.data() + begin, line.data() + line.size(), value);
    return value;
  }
  return std::nullopt;
}

// Voluntary context switches (a thread going to sleep, that is one wake-up each) per thread,
// keyed by the thread's id and name.
std::map<std::string, std::uint64_t> thread_switches(pid_t pid) {
  std::map<std::string, std::uint64_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    auto name = tq_agent_harness::read_file(task.path() / "comm").value_or("?\n");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    const auto switches = status_value(task.path() / "status", "voluntary_ctxt_switches");
    if (switches) out[task.path().filename().string() + " " + name] = *switches;
  }
  return out;
}

// The shared libraries the process has mapped, by file name.
std::set<std::string> mapped_libraries(pid_t pid) {
  std::set<std::string> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string name = line.substr(slash + 1);
    if (name.find(".so") != std::string::npos) out.insert(name);
  }
  return out;
}

std::optional<std::uint64_t> screenshot_count(AgentProcess& agent) {
  const auto reply = agent.request(IpcRequest::GetHealth{});
  if (!reply) return std::nullopt;
  const auto* health = reply->get_if<IpcResponse::Health>();
  if (health == nullptr) return std::nullopt;
  return health->screenshot_count;
}

int run(const Options& options) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::cerr << "agent_footprint: no DISPLAY; run it through bench/agent_footprint.sh\n";
    return 1;
  }
  AgentHome home;
  tq_system::clear_agent_secrets();
  tq_system::seed_signed_in_user(home);
  AgentProcess agent(home);
  if (!agent.wait_until_serving()) {
    std::cerr << "agent_footprint: the agent did not start: " << agent.stderr_text() << "\n";
    return 1;
  }
  const auto started = agent.request(IpcRequest::StartTracking{});
  if (!started || *started != IpcResponse(IpcResponse::Ack{})) {
    std::cerr << "agent_footprint: tracking did not start\n";
    return 1;
  }
  std::cout << "agent " << agent.pid() << " tracking; settling for " << options.settle_seconds
            << " s, then sampling for " << options.minutes << " min\n"
            << std::flush;
  std::this_thread::sleep_for(std::chrono::seconds(options.settle_seconds));

  const pid_t pid = agent.pid();
  const fs::path status = "/proc/" + std::to_string(pid) + "/status";
  const auto shots_before = screenshot_count(agent);
  const auto switches_before = thread_switches(pid);
  const auto ticks_before = cpu_ticks(pid);
  const auto window_start = Clock::now();
  const auto window_end = window_start + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options.minutes * 60.0));
  std::uint64_t rss_sum = 0, rss_max = 0, anon_sum = 0, file_sum = 0, samples = 0;
  for (auto next = window_start; next < window_end; next += std::chrono::seconds(1)) {
    std::this_thread::sleep_until(std::min(next, window_end));
    const auto rss = status_value(status, "VmRSS");
    if (!rss) {
      std::cerr << "agent_footprint: the agent ended: " << agent.stderr_text() << "\n";
      return 1;
    }
    rss_sum += *rss;
    rss_max = std::max(rss_max, *rss);
    // The process's own memory, and the pages of files it maps (mostly shared libraries' code,
    // which other processes share).
    anon_sum += status_value(status, "RssAnon").value_or(0);
    file_sum += status_value(status, "RssFile").value_or(0);
    ++samples;
  }
  std::this_thread::sleep_until(window_end);
  const auto ticks_after = cpu_ticks(pid);
  const std::chrono::duration<double> wall = Clock::now() - window_start;
  const auto switches_after = thread_switches(pid);
  const auto peak = status_value(status, "VmHWM");
  const auto shots_after = screenshot_count(agent);
  const auto threads = status_value(status, "Threads");
  const auto libraries = mapped_libraries(pid);

  if (!ticks_before || !ticks_after || !peak) {
    std::cerr << "agent_footprint: could not read /proc for " << pid << "\n";
    return 1;
  }
  const double cpu_seconds =
      static_cast<double>(*ticks_after - *ticks_before) / static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto mb = [](double kb) { return kb / 1024.0; };
  std::printf("window            %.0f s (from %d s after tracking started)\n", wall.count(),
              options.settle_seconds);
  std::printf("CPU               %.2f s user+system = %.3f %% of one core\n", cpu_seconds,
              100.0 * cpu_seconds / wall.count());
  const auto average = [&](std::uint64_t sum) {
    return mb(static_cast<double>(sum) / static_cast<double>(std::max<std::uint64_t>(samples, 1)));
  };
  std::printf(
      "resident memory   average %.1f MB (anonymous %.1f MB, files %.1f MB), highest "
      "sample %.1f MB, peak (VmHWM) %.1f MB\n",
      average(rss_sum), average(anon_sum), average(file_sum), mb(static_cast<double>(rss_max)),
      mb(static_cast<double>(*peak)));
  std::printf("threads           %llu\n", static_cast<unsigned long long>(threads.value_or(0)));
  const auto vips = std::count_if(libraries.begin(), libraries.end(), [](const std::string& name) {
    return name.starts_with("libvips");
  });
  std::printf("shared libraries  %zu mapped%s\n", libraries.size(),
              vips > 0 ? ", libvips among them" : ", no libvips");
  if (shots_before && shots_after)
    std::printf("screenshots       %llu in the window\n",
                static_cast<unsigned long long>(*shots_after - *shots_before));
  std::printf("wake-ups per thread in the window (voluntary context switches, per minute):\n");
  for (const auto& [thread, after] : switches_after) {
    const auto before = switches_before.find(thread);
    const std::uint64_t from = before == switches_before.end() ? 0 : before->second;
    std::printf("  %-28s %8.1f\n", thread.c_str(),
                static_cast<double>(after - from) * 60.0 / wall.count());
  }
  const auto stopped = agent.stop();
  tq_system::clear_agent_secrets();
  return stopped == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: agent_footprint [--minutes N] [--settle SECONDS]\n";
    return 2;
  }
  try {
    return run(*options);
  } catch (const std::exception& e) {
    std::cerr << "agent_footprint: " << e.what() << "\n";
    return 1;
  }
}
