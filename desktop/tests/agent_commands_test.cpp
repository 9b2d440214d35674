// The commands and the launcher against the agent built by this project, started in throwaway
// folders: the agent's own answers pass through unchanged, and restart_agent stops exactly the
// agent that serves our socket and starts a fresh one.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/shell_fixture.hpp"
#include "tq_agent_harness/agent_process.hpp"
#include "tq_ipc/socket.hpp"

namespace tolvenar_desktop {
namespace {

namespace fs = std::filesystem;
using tq_agent_harness::AgentHome;
using tq_agent_harness::AgentProcess;

// Points this process (and so every agent the launcher starts) at `home`.
void live_in(const AgentHome& home) {
  for (const std::string& entry : home.environment()) {
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (name.starts_with("HOME") || name.starts_with("XDG_"))
      ::setenv(name.c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

// The pid of the process that serves the agent's socket, as the kernel reports it.
std::optional<int> serving_pid(const AgentHome& home) {
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  asio::error_code ec;
  socket.connect(asio::local::stream_protocol::endpoint(home.socket_path().string()), ec);
  if (ec) return std::nullopt;
  auto peer = tq_ipc::peer_credentials(socket.native_handle());
  if (!peer) return std::nullopt;
  return peer->pid;
}

// Running, and not just an ended process that its parent has not reaped yet (the launcher's
// agents are orphans: whoever adopted them reaps them).
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

struct AgentCommands : ::testing::Test {
  AgentHome home;
  AgentCommands() { live_in(home); }
};

TEST_F(AgentCommands, PassTheAgentsAnswersThrough) {
  AgentProcess agent(home);
  ASSERT_TRUE(agent.wait_until_serving());
  testing::ShellFixture f(tq_agent_harness::agent_program());
  EXPECT_EQ(f.outcome("ping"), "true");
  EXPECT_EQ(f.outcome("who_am_i"), "null");
  EXPECT_EQ(f.outcome("start_timer"), "error: cannot start a timer while logged out");
  EXPECT_EQ(f.outcome("logout"), "error: no user is currently logged in");
  EXPECT_EQ(f.outcome("get_device_link_status"), R"({"status":"Idle"})");
  EXPECT_EQ(f.outcome("list_projects"), "[]");
  EXPECT_EQ(f.outcome("get_odoo_config"), R"({"api_key":null,"base_url":null})");
  EXPECT_EQ(f.outcome("start_device_link"), "error: set your Odoo server URL before signing in");
  const std::string health = f.outcome("get_health");
  EXPECT_TRUE(health.starts_with(R"({"as_of":")")) << health;
  EXPECT_NE(health.find(R"("pending_idle_decision":null,"pending_sync_entries":)"),
            std::string::npos)
      << health;
  EXPECT_EQ(agent.stop(), 0);
}

TEST_F(AgentCommands, RestartStopsTheAgentOfOurSocketInOrderAndStartsAnother) {
  AgentProcess agent(home);
  ASSERT_TRUE(agent.wait_until_serving());
  // The same program in another home: same name, another socket. It must survive.
  AgentHome elsewhere;
  AgentProcess bystander(elsewhere);
  ASSERT_TRUE(bystander.wait_until_serving());

  testing::ShellFixture f(tq_agent_harness::agent_program());
  EXPECT_EQ(f.outcome("restart_agent"), "null");
  EXPECT_EQ(agent.wait_exit(), 0) << "stopped with SIGTERM, in order";
  EXPECT_EQ(home.log_lines_with("shutdown signal received; stopping gracefully").size(), 1u);
  EXPECT_EQ(home.log_lines_with("tolvenar-agentd stopped").size(), 1u);
  const auto restarted = serving_pid(home);
  ASSERT_TRUE(restarted.has_value());
  EXPECT_NE(*restarted, agent.pid());
  EXPECT_TRUE(bystander.running());
  EXPECT_EQ(f.outcome("ping"), "true");

  // No agent running: the restart only starts one.
  ASSERT_TRUE(f.runtime.block_on(f.launcher.kill_agent()).has_value());
  EXPECT_FALSE(alive(*restarted));
  EXPECT_EQ(f.outcome("restart_agent"), "null");
  const auto started = serving_pid(home);
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(f.runtime.block_on(f.launcher.kill_agent()).has_value());
  EXPECT_FALSE(alive(*started));
  EXPECT_EQ(bystander.stop(), 0);
}

TEST_F(AgentCommands, ARestartWithoutTheAgentProgramSaysSo) {
  testing::ShellFixture f(fs::path("/nonexistent/tolvenar-agentd"));
  EXPECT_EQ(f.outcome("restart_agent"),
            "error: could not relaunch the Tolvenar agent: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tolvenar_desktop
