// The built agent under Wine, as its clients and its company's server see it. The cases of
// WindowsAgent run headless; WindowsAgentDesktop and WindowsAgentStop need a display (the agent's
// window, the collectors) and run under xvfb-run, each in a prefix of its own (wine.agent_desktop,
// wine.agent_stop): the end of a session reaches every window of the prefix.

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "agent_pipe.hpp"
#include "agent_process.hpp"
#include "test_window.hpp"
#include "tq_core/wide_text.hpp"
#include "tq_fake_odoo/fake_odoo.hpp"
#include "tq_security/testing/secret_service.hpp"

namespace tq_agent_windows {
namespace {

using namespace std::chrono_literals;
using tq_ipc::DeviceLinkStatus;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

constexpr const char* kService = "com.tolvenar.orlune";
const IpcResponse kAck = IpcResponse::Ack{};
const IpcResponse kPong = IpcResponse::Pong{};

template <typename F>
bool eventually(std::chrono::milliseconds limit, F condition) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return condition();
}

class WindowsAgent : public ::testing::Test {
 protected:
  void SetUp() override { forget_agents(); }
  void TearDown() override { forget_agents(); }
};

TEST_F(WindowsAgent, ServesOnThePipeAsTheOnlyInstanceWithItsKeyInTheCredentialManager) {
  AgentProcess agent;
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(wait_until_serving(60s)) << agent.describe();
  // Base64 of a 32-byte key.
  const auto key = tq_security::testing::stored_text(kService, "local-storage-key");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 44u);

  // A client that holds its connection and says nothing leaves the next one an instance.
  asio::io_context io;
  auto held =
      tq_ipc::named_pipe::connect(io.get_executor(), io.get_executor(),
                                  *tq_ipc::named_pipe::pipe_path(tq_ipc::AGENT_ENDPOINT_NAME));
  std::optional<tq_ipc::named_pipe::Stream> holder;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto pipe = co_await std::move(held);
        if (pipe) holder.emplace(std::move(*pipe));
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(ask(IpcRequest::Ping{}), kPong);

  // A second agent finds the first, says so and ends; the first goes on serving.
  AgentProcess second;
  ASSERT_EQ(second.wait(60s), 1u) << second.output();
  const std::string refused =
      "tolvenar-agentd failed to start: another tolvenar-agentd instance is already running";
  EXPECT_EQ(second.output(), refused + "\n");
  const auto report = read_file(agent_paths().log_dir / "startup-failure.log");
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->starts_with("[")) << *report;
  EXPECT_TRUE(report->ends_with("+00:00] " + refused + "\n")) << *report;
  EXPECT_EQ(ask(IpcRequest::Ping{}), kPong);
  EXPECT_EQ(tq_security::testing::stored_text(kService, "local-storage-key"), key);
}

// The value of `name` in the query of `url`.
std::string query_value(const std::string& url, const std::string& name) {
  const auto at = url.find(name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 1;
  return url.substr(start, url.find('&', start) - start);
}

// The browser's visit to the agent's sign-in listener at the end of the company's consent.
std::string browse_callback(const std::string& auth_url, const std::string& query) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(),
                  static_cast<std::uint16_t>(std::stoi(query_value(auth_url, "port")))});
  const std::string request = "GET /callback?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::error_code ec;
  asio::write(socket, asio::buffer(request), ec);
  std::string reply;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return reply;
}

// Signs Ada in through the browser road against `server`, as the desktop's sign-in view does;
// the agent was started with `server` as its company server.
void sign_in(tq_fake_odoo::FakeOdooServer& server, AgentProcess& agent) {
  ASSERT_EQ(ask(IpcRequest::SetOdooConfig{server.base_url() + "/", ""}), kAck);
  const auto started = ask(IpcRequest::StartDeviceLink{});
  ASSERT_TRUE(started && started->get_if<IpcResponse::DeviceLinkStarted>())
      << (started ? started->name() : "no reply") << agent.output();
  const std::string url = started->get_if<IpcResponse::DeviceLinkStarted>()->auth_url;
  EXPECT_NE(url.find("&platform=Windows&port="), std::string::npos) << url;
  const std::string page =
      browse_callback(url, "state=" + query_value(url, "state") +
                               "&key=k%2B77&user_name=Ada%20Lovelace&user_login=ada");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page;
  ASSERT_TRUE(eventually(20s, [] {
    return ask(IpcRequest::GetDeviceLinkStatus{}) ==
           IpcResponse(IpcResponse::DeviceLinkStatus{DeviceLinkStatus::Approved{"Ada Lovelace"}});
  }));
}

std::vector<std::wstring> server_environment(tq_fake_odoo::FakeOdooServer& server) {
  return {L"TOLVENAR_ODOO_BASE_URL=" + tq_core::text::to_wide(server.base_url()),
          L"TOLVENAR_ODOO_API_KEY=" + tq_core::text::to_wide(server.api_key())};
}

class WindowsAgentDesktop : public WindowsAgent {};

TEST_F(WindowsAgentDesktop, SignsInThroughTheBrowserTracksWithEveryCollectorAndUploads) {
  using tq_fake_odoo::Endpoint;
  tq_fake_odoo::FakeOdooServer server;
  // A screenshot every 30 s of tracked time, so that one comes within the test.
  server.set(Endpoint::Config, {.body = R"({"screenshot_interval_seconds":30})"});
  tq_platform::testing::TestWindow window(L"Quarterly report", RGB(30, 120, 200));

  AgentProcess agent(server_environment(server));
  ASSERT_TRUE(wait_until_serving(60s)) << agent.describe();
  ASSERT_NO_FATAL_FAILURE(sign_in(server, agent));
  EXPECT_EQ(tq_security::testing::stored_text(kService, "odoo-api-key"), "ays3Nw==");  // "k+77"
  EXPECT_EQ(ask(IpcRequest::WhoAmI{}), IpcResponse(IpcResponse::CurrentUser{"ada"}));

  ASSERT_EQ(ask(IpcRequest::StartTracking{}), kAck);
  // What tracking collects reaches the server: the window in front, the idle status, the
  // activity over a sampling window (the pointer moves meanwhile) and a screenshot. System
  // information is taken at the start, before tracking, and is not among them.
  const std::set<std::string> kinds = {"active_window", "idle_status", "activity_level",
                                       "screenshot"};
  std::set<std::string> uploaded;
  int step = 0;
  const bool all = eventually(120s, [&] {
    SetCursorPos(100 + (step % 2) * 300, 100 + (step % 2) * 200);
    if (++step % 10 == 0) (void)ask(IpcRequest::TriggerSync{});
    for (const auto& request : server.requests_to(Endpoint::Events))
      for (const auto& kind : kinds)
        if (request.body.find("\"" + kind + "\"") != std::string::npos) uploaded.insert(kind);
    return uploaded == kinds;
  });
  EXPECT_TRUE(all) << "uploaded " << uploaded.size() << " of the kinds";
  bool window_seen = false;
  for (const auto& request : server.requests_to(Endpoint::Events))
    window_seen |= request.body.find("Quarterly report") != std::string::npos &&
                   request.body.find("tq-agent-windows-tests.exe") != std::string::npos;
  EXPECT_TRUE(window_seen);
  EXPECT_EQ(ask(IpcRequest::StopTracking{}), kAck);
}

// The orderly stop as the system and the desktop ask for it on Windows: by the end of the session
// and by WM_CLOSE at the agent's window. Both end with exit code 0 and the stop's two lines in
// order in the log.
class WindowsAgentStop : public WindowsAgent {
 protected:
  static void expect_stopped_in_order(AgentProcess& agent) {
    EXPECT_EQ(agent.wait(60s), 0u) << agent.describe();
    const auto lines = log_lines();
    const auto index = [&](std::string_view text) {
      const auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
      });
      return at == lines.end() ? -1 : static_cast<long>(at - lines.begin());
    };
    const long signalled = index("shutdown signal received; stopping gracefully");
    EXPECT_GE(signalled, 0) << agent.describe();
    EXPECT_GT(index("\"tolvenar-agentd stopped\""), signalled) << agent.describe();
  }
};

// The agent's window as the desktop finds it: of the agent's class, in the process that serves
// the pipe.
HWND agent_window() {
  asio::io_context io;
  std::optional<unsigned long> server;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto pipe = co_await tq_ipc::named_pipe::connect(
            io.get_executor(), io.get_executor(),
            *tq_ipc::named_pipe::pipe_path(tq_ipc::AGENT_ENDPOINT_NAME));
        if (!pipe) co_return;
        if (auto pid = tq_ipc::named_pipe::server_process_id(pipe->native_handle())) server = *pid;
      },
      asio::detached);
  io.run();
  if (!server) return nullptr;
  for (HWND window = nullptr;
       (window = FindWindowExW(nullptr, window, tq_ipc::named_pipe::AGENT_WINDOW_CLASS, nullptr)) !=
       nullptr;) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == *server) return window;
  }
  return nullptr;
}

TEST_F(WindowsAgentStop, ACloseMessageToItsWindowStopsItInOrder) {
  AgentProcess agent;
  ASSERT_TRUE(wait_until_serving(60s)) << agent.describe();
  const HWND window = agent_window();
  ASSERT_NE(window, nullptr) << agent.describe();
  EXPECT_FALSE(IsWindowVisible(window));
  ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
  expect_stopped_in_order(agent);
}

TEST_F(WindowsAgentStop, TheSessionsEndStopsItInOrderWithTheTimersLastStretchStored) {
  tq_fake_odoo::FakeOdooServer server;
  AgentProcess agent(server_environment(server));
  ASSERT_TRUE(wait_until_serving(60s)) << agent.describe();
  ASSERT_NO_FATAL_FAILURE(sign_in(server, agent));
  ASSERT_EQ(ask(IpcRequest::SetActiveProject{1, 12}), kAck);
  ASSERT_EQ(ask(IpcRequest::StartTimer{}), kAck);
  // Less than the 15 s that the running timer is stored at: a kill would lose all of it.
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);

  // WM_QUERYENDSESSION and WM_ENDSESSION to every window of the prefix, as at a logoff; wineboot
  // ends a process that is still there once it has answered them.
  EXPECT_EQ(run_program(L"wineboot.exe --end-session --shutdown", 120s), 0u);
  expect_stopped_in_order(agent);

  // The next start restores the timer paused, with the time it ran up to the session's end.
  AgentProcess next(server_environment(server));
  ASSERT_TRUE(wait_until_serving(60s)) << next.describe();
  const auto health = ask(IpcRequest::GetHealth{});
  ASSERT_TRUE(health && health->get_if<IpcResponse::Health>()) << next.describe();
  const tq_core::TimerSnapshot& timer = health->get_if<IpcResponse::Health>()->timer;
  EXPECT_TRUE(timer.state.is_paused());
  EXPECT_GE(timer.elapsed.as_secs_f64() * 1000, static_cast<double>(ran.count()));
}

}  // namespace
}  // namespace tq_agent_windows
