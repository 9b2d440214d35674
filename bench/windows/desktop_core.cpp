// The desktop's core on Windows against the built agent, under Wine. In one run, side by side:
// - the agent's own Ping on one kept connection (the floor);
// - the desktop's agent client, ipc_client::request(Ping): one connection per request, the pipe
//   server's user checked, under its bounds;
// - the command `ping` through the test host: POST /__invoke on 127.0.0.1, the shell, the client
//   and the pipe;
// - restarts as the launcher makes them: from the start of the stop (WM_CLOSE to the agent's
//   window, TerminateProcess after the stop bound) to the first Pong of the new agent.
// Usage: desktop_core <tolvenar-agentd.exe> <tolvenar-desktop-testhost.exe> [round trips, 2000]
//                     [restarts, 10]
// The agent's folders are the prefix's user's; run it in a prefix of its own (scripts/with-wine).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <httplib.h>
#include <windows.h>

#include "agent_launcher/agent_launcher.hpp"
#include "agent_pipe.hpp"
#include "ipc_client/ipc_client.hpp"
#include "kept_connection.hpp"
#include "testhost/routes.hpp"
#include "tq_core/async/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tolvenar_desktop::agent_launcher::AgentLauncher;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void report(const char* what, std::vector<double> micros) {
  if (micros.empty()) {
    std::printf("%s: no round trip\n", what);
    return;
  }
  std::sort(micros.begin(), micros.end());
  std::printf("%s: %zu, median %.0f us, p99 %.0f us\n", what, micros.size(),
              micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
}

// The client where the shell runs its commands: on the event loop of a runtime.
std::vector<double> desktop_client(tq_core::async::Runtime& runtime, int count) {
  auto trips = [count]() -> asio::awaitable<std::vector<double>> {
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      auto reply = co_await tolvenar_desktop::ipc_client::request(tq_ipc::IpcRequest::Ping{});
      if (!reply || !reply->get_if<tq_ipc::IpcResponse::Pong>()) break;
      micros.push_back(micros_since(start));
    }
    co_return micros;
  };
  return runtime.block_on(trips());
}

// The test host as a process; its first line is "listening http://127.0.0.1:<port>/#invoke-token=
// <token>".
struct TestHost {
  explicit TestHost(const char* program) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    std::string command = std::string("\"") + program + "\" 0";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    const bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &info);
    CloseHandle(write_end);
    if (started) {
      CloseHandle(info.hThread);
      process = info.hProcess;
      std::string line;
      char c;
      DWORD n = 0;
      while (ReadFile(read_end, &c, 1, &n, nullptr) && n == 1 && c != '\n') line += c;
      const auto port_at = line.find("127.0.0.1:");
      const auto token_at = line.find("invoke-token=");
      if (port_at != std::string::npos && token_at != std::string::npos) {
        port = std::atoi(line.c_str() + port_at + 10);
        token = line.substr(token_at + 13);
        while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
      }
    }
    CloseHandle(read_end);
  }
  ~TestHost() {
    if (process == nullptr) return;
    TerminateProcess(process, 9);
    WaitForSingleObject(process, 10'000);
    CloseHandle(process);
  }
  HANDLE process = nullptr;
  int port = 0;
  std::string token;
};

std::vector<double> through_test_host(const TestHost& host, int count) {
  std::vector<double> micros;
  httplib::Client client("127.0.0.1", host.port);
  client.set_keep_alive(true);
  // As a browser sends a small request: at once, without waiting for the last one's
  // acknowledgement.
  client.set_tcp_nodelay(true);
  client.set_default_headers({{std::string(tolvenar_desktop::testhost::TOKEN_HEADER), host.token}});
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto answer = client.Post("/__invoke", R"({"cmd":"ping","args":{}})", "application/json");
    if (!answer || answer->body != R"({"ok":true,"value":true})") {
      std::fprintf(stderr, "ping through the test host: %s\n",
                   answer ? answer->body.c_str() : httplib::to_string(answer.error()).c_str());
      break;
    }
    micros.push_back(micros_since(start));
  }
  return micros;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: desktop_core <tolvenar-agentd.exe> <tolvenar-desktop-testhost.exe> "
                 "[round trips] [restarts]\n");
    return 2;
  }
  const int count = argc > 3 ? std::atoi(argv[3]) : 2000;
  const int restarts = argc > 4 ? std::atoi(argv[4]) : 10;
  tq_core::async::Runtime runtime({.workers = 2, .blocking_threads = 2, .event_loop = true});
  AgentLauncher launcher(runtime.blocking_executor(), std::filesystem::path(argv[1]));
  runtime.block_on(launcher.ensure_running());
  if (!tq_agent_windows::wait_until_serving(std::chrono::seconds(120))) {
    std::fprintf(stderr, "the agent does not answer\n");
    return 1;
  }

  TestHost host(argv[2]);
  if (host.port == 0) return 1;
  // Untimed first rounds: the first connections and pages of every path.
  tq_bench_windows::kept_connection_round_trips(100);
  desktop_client(runtime, 100);
  through_test_host(host, 100);
  report("agent, Ping on a kept connection", tq_bench_windows::kept_connection_round_trips(count));
  report("desktop client, ipc_client::request(Ping), a connection each",
         desktop_client(runtime, count));
  report("command ping through the test host (HTTP, shell, client, pipe)",
         through_test_host(host, count));

  std::vector<double> restart_micros;
  for (int i = 0; i < restarts; ++i) {
    const auto start = Clock::now();
    if (auto stopped = runtime.block_on(launcher.kill_agent()); !stopped) {
      std::fprintf(stderr, "stop: %s\n", stopped.error().c_str());
      break;
    }
    if (auto spawned = launcher.spawn_agent(); !spawned) {
      std::fprintf(stderr, "start: %s\n", spawned.error().c_str());
      break;
    }
    while (!runtime.block_on(launcher.agent_is_reachable())) {
    }
    restart_micros.push_back(micros_since(start));
  }
  report("restart, start of the stop to the first Pong", restart_micros);
  if (auto stopped = runtime.block_on(launcher.kill_agent()); !stopped)
    std::fprintf(stderr, "stop: %s\n", stopped.error().c_str());
  return 0;
}
