// Requests to a running agent: the timer with a restored session and what reaches the outbox and
// the uplink, and the server settings.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "tq_agent_harness/agent_process.hpp"
#include "tq_system/agent_secrets.hpp"
#include "tq_system/database.hpp"
#include "tq_system/requests.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tq_agent_harness::AgentHome;
using tq_agent_harness::AgentProcess;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;
using tq_system::ask;
using Kinds = std::vector<std::string>;

// Polls `done` every 10 ms for at most 10 s.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

bool has_timer_event(const Kinds& kinds) {
  return std::any_of(kinds.begin(), kinds.end(),
                     [](const std::string& kind) { return kind.starts_with("Timer"); });
}

class AgentRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { tq_system::clear_agent_secrets(); }
  void TearDown() override { tq_system::clear_agent_secrets(); }

  std::uint64_t pending(AgentProcess& agent) {
    const auto report = tq_system::health(agent);
    return report ? report->pending_sync_entries : ~0ull;
  }
  Kinds outbox() const { return tq_system::outbox_kinds(home_.database_path()); }

  AgentHome home_;
};

const IpcResponse kAck = IpcResponse::Ack{};

TEST_F(AgentRequestsTest, TimerEventsAreQueuedAndTheKickerUploadsThemAtOnce) {
  const auto seeded = tq_system::seed_signed_in_user(home_);
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  EXPECT_EQ(ask(agent, IpcRequest::WhoAmI{}),
            IpcResponse(IpcResponse::CurrentUser{"Ada Lovelace"}));

  // Tracking alone is queued but wakes no immediate sync: it waits for the scheduled one.
  EXPECT_EQ(ask(agent, IpcRequest::StartTracking{}), kAck);
  ASSERT_TRUE(eventually([&] { return outbox() == Kinds{"TrackingStarted"}; })) << outbox().size();
  EXPECT_EQ(pending(agent), 1u);

  // A timer event wakes the kicker, whose run takes everything due to the uplink.
  EXPECT_EQ(ask(agent, IpcRequest::StartTimer{"writing"}), kAck);
  EXPECT_TRUE(eventually([&] { return outbox().empty(); })) << outbox().size();
  EXPECT_EQ(pending(agent), 0u);

  EXPECT_EQ(ask(agent, IpcRequest::PauseTimer{}), kAck);
  EXPECT_TRUE(eventually([&] { return !has_timer_event(outbox()); }));
  EXPECT_EQ(ask(agent, IpcRequest::StopTimer{}), kAck);
  EXPECT_TRUE(eventually([&] { return !has_timer_event(outbox()); }));

  // Whatever the kicker's runs left (a tracking event queued after the last one) goes with a
  // manual sync. The stop's events reach the outbox through the bus, which the replies do not
  // wait for, so they may still come after a sync asked for at once: ask until none is left.
  EXPECT_TRUE(eventually([&] {
    return ask(agent, IpcRequest::TriggerSync{}) == kAck && outbox().empty() && pending(agent) == 0;
  })) << outbox().size();
  const auto report = tq_system::health(agent);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->timer.state.is_stopped());

  EXPECT_EQ(agent.stop(), 0);
  EXPECT_EQ(home_.log_lines_with("restored session from prior daemon run").size(), 1u);
  EXPECT_EQ(home_.log_lines_with("immediate sync failed").size(), 0u);
  (void)seeded;
}

TEST_F(AgentRequestsTest, ServerSettingsAreSavedEscapedBesideTheOtherSettings) {
  fs::create_directories(home_.config_dir());
  // A URL without a key: no server is configured, so the agent talks to nobody.
  std::ofstream(home_.config_dir() / "config.toml")
      << "[screenshots]\nfidelity = \"blurred\"\n\n[odoo]\nbase_url = \"https://old.example\"\n";
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  EXPECT_EQ(ask(agent, IpcRequest::GetOdooConfig{}),
            IpcResponse(IpcResponse::OdooConfig{"https://old.example", std::nullopt}));

  std::string url = "https://erp.example/\"quoted\"/back\\slash/\ttab\nline";
  url += '\x01';
  url += '\x1f';
  url += "/end";
  EXPECT_EQ(ask(agent, IpcRequest::SetOdooConfig{url, "key-1"}), kAck);

  const auto document = toml::parse_file((home_.config_dir() / "config.toml").string());
  EXPECT_EQ(document["odoo"]["base_url"].value<std::string>(), url);
  EXPECT_EQ(document["screenshots"]["fidelity"].value<std::string>(), "blurred");
  EXPECT_EQ(fs::status(home_.config_dir() / "config.toml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(tq_system::agent_secret(tq_system::kApiKeyEntry), "a2V5LTE=");  // "key-1"
  EXPECT_EQ(ask(agent, IpcRequest::GetOdooConfig{}),
            IpcResponse(IpcResponse::OdooConfig{url, "key-1"}));
  EXPECT_EQ(agent.stop(), 0);
}

}  // namespace
