// The agent as a process: its first start, a second instance, the orderly stop and a kill, and
// starts over broken files.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <signal.h>

#include "tq_agent_harness/agent_process.hpp"
#include "tq_core/uuid.hpp"
#include "tq_system/agent_secrets.hpp"

namespace {

namespace fs = std::filesystem;
using tq_agent_harness::AgentHome;
using tq_agent_harness::AgentProcess;
using tq_agent_harness::read_file;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

constexpr std::string_view kMockTransport =
    "TOLVENAR_ODOO_BASE_URL/TOLVENAR_ODOO_API_KEY not set; using in-memory mock sync transport";

class AgentLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { tq_system::clear_agent_secrets(); }
  void TearDown() override { tq_system::clear_agent_secrets(); }

  bool pings(AgentProcess& agent) {
    auto reply = agent.request(IpcRequest::Ping{});
    return reply && reply->get_if<IpcResponse::Pong>() != nullptr;
  }

  // Index of the first log line holding `text` at or after `from`; -1 when none.
  long log_index(std::string_view text, long from = 0) const {
    const auto lines = home_.log_lines();
    for (long i = from; i < static_cast<long>(lines.size()); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return -1;
  }

  AgentHome home_;
};

fs::perms mode_of(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::all;
}

TEST_F(AgentLifecycleTest, FirstStartMakesItsFilesAndAnswers) {
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  EXPECT_TRUE(pings(agent));

  for (const auto& dir : {home_.data_dir(), home_.config_dir(), home_.log_dir(), home_.cache_dir()})
    EXPECT_EQ(mode_of(dir), fs::perms::owner_all) << dir;
  const auto device_id = read_file(home_.data_dir() / "device-id");
  ASSERT_TRUE(device_id);
  EXPECT_EQ(device_id->size(), 36u);
  EXPECT_TRUE(tq_core::parse_uuid_text(*device_id)) << *device_id;
  EXPECT_TRUE(fs::exists(home_.database_path()));
  EXPECT_EQ(mode_of(home_.socket_path()), fs::perms::owner_read | fs::perms::owner_write);
  const auto key = tq_system::agent_secret(tq_system::kStorageKeyEntry);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 44u) << "32 bytes as Base64";

  EXPECT_EQ(agent.stop(), 0) << agent.stderr_text();
  const auto started = home_.log_lines_with("starting tolvenar-agentd");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find(*device_id), std::string::npos) << started[0];
  EXPECT_EQ(home_.log_lines_with(kMockTransport).size(), 1u);
  EXPECT_EQ(home_.log_lines_with("generated a new local storage encryption key").size(), 1u);
  EXPECT_EQ(agent.stderr_text(), "");

  // A second start finds everything in place and makes nothing new.
  AgentProcess again(home_);
  ASSERT_TRUE(again.wait_until_serving()) << again.stderr_text();
  EXPECT_EQ(read_file(home_.data_dir() / "device-id"), device_id);
  EXPECT_EQ(tq_system::agent_secret(tq_system::kStorageKeyEntry), key);
  EXPECT_EQ(again.stop(), 0);
  EXPECT_EQ(home_.log_lines_with("generated a new local storage encryption key").size(), 1u);
}

TEST_F(AgentLifecycleTest, ASecondInstanceIsRefusedAndTheFirstGoesOn) {
  AgentProcess first(home_);
  ASSERT_TRUE(first.wait_until_serving()) << first.stderr_text();

  const auto second = tq_agent_harness::run_to_exit(home_);
  EXPECT_EQ(second.exit_code, 1);
  const std::string message =
      "tolvenar-agentd failed to start: another tolvenar-agentd instance is already running";
  EXPECT_EQ(second.stderr_text, message + "\n");
  const auto report = read_file(home_.log_dir() / "startup-failure.log");
  ASSERT_TRUE(report);
  const std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00\] )" +
                        message + "\n");
  EXPECT_TRUE(std::regex_match(*report, line)) << *report;

  EXPECT_TRUE(pings(first));
  EXPECT_EQ(first.stop(), 0);
  EXPECT_EQ(
      home_.log_lines_with("another tolvenar-agentd instance is already running; exiting").size(),
      1u);

  // Each failed start adds one line after the earlier ones.
  AgentProcess holder(home_);
  ASSERT_TRUE(holder.wait_until_serving());
  EXPECT_EQ(tq_agent_harness::run_to_exit(home_).exit_code, 1);
  const auto two = read_file(home_.log_dir() / "startup-failure.log");
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->starts_with(*report));
  EXPECT_EQ(std::count(two->begin(), two->end(), '\n'), 2);
}

TEST_F(AgentLifecycleTest, SigtermStopsInOrderAndAKilledAgentLeavesNoObstacle) {
  {
    AgentProcess agent(home_);
    ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
    EXPECT_EQ(agent.stop(), 0);
  }
  EXPECT_FALSE(fs::exists(home_.socket_path()));
  const long signalled = log_index("shutdown signal received; stopping gracefully");
  const long server = log_index("IPC server shutting down", signalled);
  const long stopped = log_index("tolvenar-agentd stopped", server);
  EXPECT_GE(signalled, 0);
  EXPECT_GT(server, signalled);
  EXPECT_GT(stopped, server);

  // The console interrupt, and a hang-up (the terminal closed, the session ended), stop it the
  // same way.
  for (const int signal : {SIGINT, SIGHUP}) {
    const auto stopped_before = home_.log_lines_with("tolvenar-agentd stopped").size();
    AgentProcess agent(home_);
    ASSERT_TRUE(agent.wait_until_serving());
    agent.send_signal(signal);
    EXPECT_EQ(agent.wait_exit(), 0) << "signal " << signal;
    EXPECT_EQ(home_.log_lines_with("tolvenar-agentd stopped").size(), stopped_before + 1)
        << "signal " << signal;
  }
  {
    AgentProcess agent(home_);
    ASSERT_TRUE(agent.wait_until_serving());
    EXPECT_EQ(agent.kill(), 128 + SIGKILL);
  }
  EXPECT_TRUE(fs::exists(home_.socket_path())) << "a killed agent cannot clean up";
  AgentProcess next(home_);
  ASSERT_TRUE(next.wait_until_serving()) << next.stderr_text();
  EXPECT_EQ(next.stop(), 0);
  EXPECT_EQ(next.stderr_text(), "");
}

TEST_F(AgentLifecycleTest, BrokenConfigAndDeviceIdAreReplacedOrIgnoredWithWarnings) {
  fs::create_directories(home_.config_dir());
  fs::create_directories(home_.data_dir());
  std::ofstream(home_.config_dir() / "config.toml") << "[odoo\nbase_url = ";
  std::ofstream(home_.data_dir() / "device-id") << "not a device";

  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  EXPECT_EQ(agent.stop(), 0);

  const auto device_id = read_file(home_.data_dir() / "device-id");
  ASSERT_TRUE(device_id);
  EXPECT_TRUE(tq_core::parse_uuid_text(*device_id)) << *device_id;
  const auto corrupt =
      home_.log_lines_with("device-id file is corrupt; minting a new device identity");
  ASSERT_EQ(corrupt.size(), 1u);
  EXPECT_NE(corrupt[0].find((home_.data_dir() / "device-id").string()), std::string::npos);
  // Read for the server settings and again for the screenshot fidelity.
  EXPECT_EQ(home_.log_lines_with("failed to parse config.toml; ignoring its contents").size(), 2u);
  EXPECT_EQ(home_.log_lines_with("\"mode\":\"full detail\"").size(), 1u);
}

TEST_F(AgentLifecycleTest, AKeyEntryOfTheWrongLengthStopsTheStartAndIsLeftAsItIs) {
  const std::string sixteen_bytes = "AAAAAAAAAAAAAAAAAAAAAA==";
  ASSERT_TRUE(tq_system::plant_agent_secret(tq_system::kStorageKeyEntry, sixteen_bytes));

  const auto run = tq_agent_harness::run_to_exit(home_);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stderr_text,
            "tolvenar-agentd failed to start: dependency 'storage encryption' unavailable: the OS "
            "credential store holds 16 bytes under 'local-storage-key', but a key is 32. Refusing "
            "to continue: something else wrote that entry, and overwriting it would make every "
            "already-encrypted row unreadable.\n");
  EXPECT_EQ(tq_system::agent_secret(tq_system::kStorageKeyEntry), sixteen_bytes);
  EXPECT_FALSE(fs::exists(home_.database_path()));

  // The endpoint was given back: once the entry is put right, the agent starts.
  tq_system::clear_agent_secret(tq_system::kStorageKeyEntry);
  AgentProcess agent(home_);
  EXPECT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  EXPECT_EQ(agent.stop(), 0);
}

}  // namespace
