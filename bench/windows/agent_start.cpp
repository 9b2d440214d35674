// The built agent under Wine, from outside: the time from starting tolvenar-agentd.exe to its
// first Pong on the pipe, then Ping round trips to it on one connection, as the desktop's are.
// Run in a fresh prefix; the agent is ended (forced) afterwards.
// Usage: agent_start <tolvenar-agentd.exe> [round trips, default 5000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

#include "agent_pipe.hpp"
#include "kept_connection.hpp"

namespace {

using Clock = std::chrono::steady_clock;

HANDLE start_agent(const char* program) {
  std::string command = std::string("\"") + program + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info))
    return nullptr;
  CloseHandle(info.hThread);
  return info.hProcess;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: agent_start <tolvenar-agentd.exe> [round trips]\n");
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 5000;
  const auto launched = Clock::now();
  const HANDLE agent = start_agent(argv[1]);
  if (agent == nullptr) return 1;
  const bool serving = tq_agent_windows::wait_until_serving(std::chrono::seconds(120));
  const double cold = std::chrono::duration<double, std::milli>(Clock::now() - launched).count();
  int status = 1;
  if (serving) {
    std::printf("start to first Pong: %.0f ms\n", cold);
    auto micros = tq_bench_windows::kept_connection_round_trips(count);
    if (static_cast<int>(micros.size()) == count) {
      std::sort(micros.begin(), micros.end());
      double total = 0;
      for (double m : micros) total += m;
      std::printf(
          "Ping to the agent, 1 connection: %d round trips, median %.0f us, p99 %.0f us, "
          "%.0f/s\n",
          count, micros[micros.size() / 2], micros[micros.size() * 99 / 100],
          count / (total / 1e6));
      status = 0;
    }
  }
  TerminateProcess(agent, 9);
  WaitForSingleObject(agent, 10'000);
  CloseHandle(agent);
  return status;
}
