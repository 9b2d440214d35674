// The built agent under a flood of local connections: starts tolvenar-agentd in a private home,
// then for each flood prints the agent's resident memory (now and its peak) and how a real
// client's Ping fares meanwhile (a new connection per Ping, as the desktop makes them): median
// and 99th percentile of the answered ones, and how many were turned away.
//
//   agent_flood [--pings N] [--agent-files N]
//
// --agent-files starts the agent with a soft limit of N open files (as a login session may hand
// it 1,024), which the agent is to raise itself.
//
// Floods, one after the other on the same agent, each ended before the next:
//   announce   100 connections that each announce a 16 MiB body and send nothing more
//   filled     128 connections that each send all of a 16 MiB frame but its last byte
//   idle       1,000 connections that send nothing
//   trickle    300 connections that each send a byte of a frame every 8 s: how long a real
//              client waits for its first answer
//   malformed  50 connections sending malformed frames back to back (each on a new connection,
//              since the agent closes a connection at its first unreadable frame)
//   sign-in    the device link's listener with three silent connections and one that sent a
//              byte held open: how long the browser's callback waits for its page (5 times)
//
// Run it through scripts/with-test-services (the agent needs a Secret Service).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tq_agent_harness/agent_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Connection = tq_agent_harness::RawConnection;

std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out.append(body);
}

const std::string kPing = frame(R"({"id":1,"version":1,"request":{"type":"Ping"}})");
const std::string kMalformed = frame(std::string(100, '{'));

struct PingFigures {
  std::vector<double> answered_us;
  int refused = 0;
};

PingFigures ping_repeatedly(const fs::path& socket, int count) {
  PingFigures figures;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    Connection c(socket);
    const bool answered =
        c.connected() && c.send(kPing) && c.reply().find("Pong") != std::string::npos;
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (answered)
      figures.answered_us.push_back(us);
    else
      ++figures.refused;
    std::this_thread::sleep_for(2ms);
  }
  std::sort(figures.answered_us.begin(), figures.answered_us.end());
  return figures;
}

// A loopback TCP connection in a browser's place.
class TcpConnection {
 public:
  explicit TcpConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection() { ::close(fd_); }
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What comes until the peer closes, or `limit` passes.
  std::string read_until_closed(std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

long status_kb(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

void report(const char* flood, pid_t agent, const PingFigures& pings, const std::string& note) {
  std::printf(
      "%-10s rss %6.1f MB  peak %7.1f MB  ping median %7.0f us  p99 %7.0f us  "
      "answered %zu  refused %d  %s\n",
      flood, status_kb(agent, "VmRSS") / 1024.0, status_kb(agent, "VmHWM") / 1024.0,
      percentile(pings.answered_us, 0.5), percentile(pings.answered_us, 0.99),
      pings.answered_us.size(), pings.refused, note.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int pings = 500;
  std::optional<rlim_t> agent_files;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--pings") pings = std::atoi(argv[i + 1]);
    if (std::string_view(argv[i]) == "--agent-files") agent_files = std::atol(argv[i + 1]);
  }
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (agent_files) {
    files.rlim_cur = std::min(*agent_files, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);  // inherited by the agent
  }

  tq_agent_harness::AgentHome home;
  tq_agent_harness::AgentProcess agent(home);
  // The driver itself holds more than a thousand connections.
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (!agent.wait_until_serving()) {
    std::fprintf(stderr, "the agent did not start: %s\n", agent.stderr_text().c_str());
    return 1;
  }
  const fs::path socket = home.socket_path();
  report("quiet", agent.pid(), ping_repeatedly(socket, pings), "");

  {
    std::vector<std::unique_ptr<Connection>> flood;
    for (int i = 0; i < 100; ++i) {
      flood.push_back(std::make_unique<Connection>(socket));
      flood.back()->send(std::string("\x01\x00\x00\x00", 4));
    }
    std::this_thread::sleep_for(500ms);
    report("announce", agent.pid(), ping_repeatedly(socket, pings), "100 connections x 16 MiB");
  }
  std::this_thread::sleep_for(500ms);

  {
    const std::string almost = frame(std::string(16 << 20, ' ')).substr(0, 4 + (16 << 20) - 1);
    std::vector<std::unique_ptr<Connection>> flood;
    for (int i = 0; i < 128; ++i) flood.push_back(std::make_unique<Connection>(socket));
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (auto& c : flood)
      senders.emplace_back([&, connection = c.get()] {
        if (!connection->send(almost)) refused.fetch_add(1);
      });
    const PingFigures during = ping_repeatedly(socket, pings);
    for (auto& t : senders) t.join();
    report("filled", agent.pid(), during,
           "128 connections x (16 MiB - 1 byte), " + std::to_string(refused.load()) +
               " closed by the agent");
  }
  std::this_thread::sleep_for(500ms);

  {
    std::vector<std::unique_ptr<Connection>> flood;
    int open = 0;
    for (int i = 0; i < 1000; ++i) {
      flood.push_back(std::make_unique<Connection>(socket));
      open += flood.back()->connected() ? 1 : 0;
    }
    std::this_thread::sleep_for(500ms);
    report("idle", agent.pid(), ping_repeatedly(socket, pings),
           std::to_string(open) + " of 1000 connected");
    // The flood stays connected; the agent closes what idles past its limit.
    const auto start = Clock::now();
    bool answered = false;
    while (!answered && Clock::now() - start < 120s) {
      answered = !ping_repeatedly(socket, 1).answered_us.empty();
      if (!answered) std::this_thread::sleep_for(250ms);
    }
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("idle       first Ping answered %s %.1f s into the flood\n",
                answered ? "after" : "not within", waited + 0.5 + pings * 0.002);
  }
  std::this_thread::sleep_for(500ms);

  {
    // A byte of a 1,000-byte frame every 8 s: never silent for 10 s, never a whole frame.
    const std::string slow_frame = frame(std::string(1000, ' '));
    std::size_t sent = 0;
    std::vector<std::unique_ptr<Connection>> flood;
    for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<Connection>(socket));
    const auto start = Clock::now();
    auto next_byte = start;
    bool answered = false;
    while (!answered && Clock::now() - start < 180s) {
      if (Clock::now() >= next_byte) {
        for (auto& c : flood) c->send(slow_frame.substr(sent, 1));
        ++sent;
        next_byte += 8s;
      }
      answered = !ping_repeatedly(socket, 1).answered_us.empty();
      if (!answered) std::this_thread::sleep_for(250ms);
    }
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("trickle    first Ping answered %s %.1f s into the trickle of 300 connections\n",
                answered ? "after" : "not within", waited);
    std::fflush(stdout);
  }
  std::this_thread::sleep_for(500ms);

  {
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 50; ++i) {
      senders.emplace_back([&] {
        while (!stop) {
          Connection c(socket);
          if (c.connected() && c.send(kMalformed)) c.receive(1);  // until the agent closes it
          frames.fetch_add(1);
        }
      });
    }
    const auto start = Clock::now();
    const PingFigures during = ping_repeatedly(socket, pings);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& t : senders) t.join();
    report("malformed", agent.pid(), during,
           std::to_string(static_cast<long>(frames / seconds)) + " malformed frames/s");
  }
  report("after", agent.pid(), ping_repeatedly(socket, pings), "");

  // The sign-in listener: a server address to link against (nothing answers there; the callback
  // is sent by this driver in the browser's place).
  using tq_ipc::IpcRequest;
  using tq_ipc::IpcResponse;
  (void)agent.request(IpcRequest::SetOdooConfig{"http://127.0.0.1:9", ""});
  std::vector<double> callback_ms;
  for (int i = 0; i < 5; ++i) {
    const auto started = agent.request(IpcRequest::StartDeviceLink{});
    const auto* link = started ? started->get_if<IpcResponse::DeviceLinkStarted>() : nullptr;
    if (link == nullptr) {
      std::fprintf(stderr, "StartDeviceLink was not answered with a link\n");
      return 1;
    }
    const std::string& url = link->auth_url;
    auto value = [&](std::string_view name) {
      const auto at = url.find("&" + std::string(name) + "=") + name.size() + 2;
      return url.substr(at, url.find('&', at) - at);
    };
    const auto port = static_cast<std::uint16_t>(std::stoi(value("port")));
    std::vector<std::unique_ptr<TcpConnection>> held;
    for (int k = 0; k < 4; ++k) held.push_back(std::make_unique<TcpConnection>(port));
    held.back()->send("G");
    const auto begin = Clock::now();
    TcpConnection browser(port);
    browser.send("GET /callback?state=" + value("state") + "&error=denied HTTP/1.1\r\n\r\n");
    const bool paged = browser.read_until_closed(60s).find("Sign-in cancelled") != std::string::npos;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    callback_ms.push_back(paged ? ms : -1);
  }
  std::printf("sign-in    callback answered after");
  for (const double ms : callback_ms) {
    if (ms < 0)
      std::printf(" (none within 60 s)");
    else
      std::printf(" %.1f ms", ms);
  }
  std::printf(" with 4 connections held open beside it\n");
  return agent.stop() == 0 ? 0 : 1;
}
