// The agent with a company server that misbehaves: one that hangs, goes away and comes back,
// floods its answers, or is named with a password in its address.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tq_agent_harness/agent_process.hpp"
#include "tq_fake_odoo/fake_odoo.hpp"
#include "tq_system/agent_secrets.hpp"
#include "tq_system/database.hpp"
#include "tq_system/requests.hpp"

namespace {

using namespace std::chrono_literals;
using tq_agent_harness::AgentHome;
using tq_agent_harness::AgentProcess;
using tq_fake_odoo::Behaviour;
using tq_fake_odoo::Endpoint;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;
using tq_system::ask;

const IpcResponse kAck = IpcResponse::Ack{};
// While tracking, the orderly stop waits for the activity window in progress (up to 30 s).
constexpr auto kStopWhileTracking = 45s;

// Polls `done` every 10 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// How often each queued entry has failed before, read while the agent runs.
std::vector<std::int64_t> outbox_attempts(const AgentHome& home) {
  auto db = tq_system::open_database(home.database_path());
  auto select = db.prepare("SELECT attempts FROM outbox").value();
  std::vector<std::int64_t> attempts;
  for (auto more = select.step(); more && *more; more = select.step())
    attempts.push_back(select.row().int64(0).value_or(-1));
  return attempts;
}

class ServerTroubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tq_system::clear_agent_secrets();
    tq_system::seed_signed_in_user(home_);
    home_.set_env("TOLVENAR_ODOO_BASE_URL", server_.base_url());
    home_.set_env("TOLVENAR_ODOO_API_KEY", server_.api_key());
  }
  void TearDown() override { tq_system::clear_agent_secrets(); }

  // The agent, serving, with its first sync over and a token in hand.
  void start(AgentProcess& agent) {
    ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
    ASSERT_TRUE(eventually([&] { return !server_.requests_to(Endpoint::Today).empty(); }));
    ASSERT_EQ(ask(agent, IpcRequest::TriggerSync{}), kAck);
  }
  bool server_got(const std::string& event_type) {
    for (const auto& request : server_.requests_to(Endpoint::Events))
      if (request.body.find(R"("event_type":")" + event_type + "\"") != std::string::npos)
        return true;
    return false;
  }

  tq_fake_odoo::FakeOdooServer server_;
  AgentHome home_;
};

// No thread of the agent waits on the server: with every server-bound request hanging, the
// requests that need only the agent's own storage are answered.
TEST_F(ServerTroubleTest, AHangingServerHoldsNoThreadLocalRequestsNeed) {
  AgentProcess agent(home_);
  start(agent);
  server_.hang();

  constexpr int kInFlight = 25;
  std::vector<std::thread> callers;
  for (int i = 0; i < kInFlight; ++i)
    callers.emplace_back([&] { (void)agent.request(IpcRequest::ListProjects{}, 1s); });
  for (auto& caller : callers) caller.join();
  ASSERT_TRUE(eventually([&] { return server_.hung_connections() >= kInFlight; }))
      << server_.hung_connections();

  EXPECT_TRUE(tq_system::health(agent));
  EXPECT_EQ(ask(agent, IpcRequest::StartTracking{}), kAck);
  EXPECT_TRUE(tq_system::health(agent));
  EXPECT_EQ(agent.stop(kStopWhileTracking), 0) << agent.stderr_text();
}

// A run ends at the first connection failure. An entry that never left keeps its place; one that
// was on its way waits its back-off; the entries behind either wait for the next run untouched.
TEST_F(ServerTroubleTest, ASyncRunEndsAtTheFirstConnectionFailure) {
  AgentProcess agent(home_);
  start(agent);
  // Tracking events wake no immediate sync, so they wait for the run asked for below.
  const auto queue_three = [&] {
    EXPECT_EQ(ask(agent, IpcRequest::StartTracking{}), kAck);
    EXPECT_EQ(ask(agent, IpcRequest::PauseTracking{}), kAck);
    EXPECT_EQ(ask(agent, IpcRequest::ResumeTracking{}), kAck);
  };

  server_.go_away();
  queue_three();
  ASSERT_TRUE(eventually([&] { return outbox_attempts(home_).size() >= 3; }));
  EXPECT_EQ(ask(agent, IpcRequest::TriggerSync{}), kAck);
  auto attempts = outbox_attempts(home_);
  EXPECT_GE(attempts.size(), 3u);
  for (const auto a : attempts) EXPECT_EQ(a, 0) << "refused: nothing was sent";

  // A server that takes the request and never answers: one time-out ends the run. The request is
  // answered meanwhile, within the desktop's 30 s; the run goes on and postpones the one entry it
  // sent once its time limit is up.
  server_.hang();
  const auto reply = agent.request(IpcRequest::TriggerSync{}, 30s);
  ASSERT_TRUE(reply) << "TriggerSync was not answered while the run waits";
  EXPECT_EQ(*reply, kAck);
  ASSERT_TRUE(eventually(
      [&] {
        attempts = outbox_attempts(home_);
        return std::count(attempts.begin(), attempts.end(), 1) > 0;
      },
      150s))
      << "the run waited out more than one entry's time limit";
  EXPECT_EQ(std::count(attempts.begin(), attempts.end(), 1), 1);
  EXPECT_EQ(std::count(attempts.begin(), attempts.end(), 0),
            static_cast<std::ptrdiff_t>(attempts.size()) - 1);
  EXPECT_EQ(agent.stop(kStopWhileTracking), 0) << agent.stderr_text();
}

// When the server answers again after a connection failure, the outbox goes to it at once
// rather than at the next scheduled sync.
TEST_F(ServerTroubleTest, AServerBackFromAnOutageGetsTheOutboxAtOnce) {
  AgentProcess agent(home_);
  start(agent);

  // A tracking event wakes no immediate sync, so nothing but the server's return can send it
  // before the scheduled sync. (A timer event would: its run could start late and find the
  // server back.)
  server_.go_away();
  ASSERT_EQ(ask(agent, IpcRequest::StartTracking{}), kAck);
  ASSERT_TRUE(eventually([&] { return !outbox_attempts(home_).empty(); }));
  ASSERT_EQ(ask(agent, IpcRequest::TriggerSync{}), kAck);
  server_.come_back();
  EXPECT_FALSE(server_got("tracking_started"));

  // Any answer of the server shows it is back: here the project list the desktop asks for.
  const auto listed = ask(agent, IpcRequest::ListProjects{});
  ASSERT_TRUE(listed.get_if<IpcResponse::Projects>()) << listed.name();
  EXPECT_TRUE(eventually([&] { return server_got("tracking_started"); }));
  EXPECT_EQ(agent.stop(kStopWhileTracking), 0) << agent.stderr_text();
}

// A reply larger than the agent reads fails the call with a clear text, and the agent stops
// reading it: the server's sending ends soon after the limit.
TEST_F(ServerTroubleTest, RepliesPastTheirLimitAreNotRead) {
  AgentProcess agent(home_);
  start(agent);
  const struct {
    int status;
    std::uint64_t bytes;
    std::string text;
  } cases[] = {
      {200, 64ull << 20, "the body of the HTTP 200 reply is larger than 16777216 bytes"},
      {500, 64ull << 20, "the body of the HTTP 500 reply is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    server_.set(Endpoint::Projects, Behaviour{.status = c.status, .flood_bytes = c.bytes});
    const auto before = server_.flooded_bytes();
    EXPECT_EQ(ask(agent, IpcRequest::ListProjects{}), IpcResponse(IpcResponse::Projects{}));
    EXPECT_TRUE(eventually([&] { return !home_.log_lines_with(c.text).empty(); })) << c.text;
    // Restarting the server waits for its connections, and with them for the flood, to end.
    server_.come_back();
    EXPECT_LT(server_.flooded_bytes() - before, c.bytes / 2) << c.text;
  }
  EXPECT_EQ(ask(agent, IpcRequest::Ping{}), IpcResponse(IpcResponse::Pong{}));
  EXPECT_EQ(agent.stop(), 0) << agent.stderr_text();
}

TEST_F(ServerTroubleTest, APasswordInTheServerAddressIsNeverLogged) {
  const std::string port = std::to_string(server_.port());
  home_.set_env("TOLVENAR_ODOO_BASE_URL", "http://ada:s3cret@127.0.0.1:" + port);
  server_.go_away();
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  const std::string shown = "http://127.0.0.1:" + port + "/api/v1/devices/register";
  EXPECT_TRUE(eventually([&] { return !home_.log_lines_with(shown).empty(); }));
  EXPECT_EQ(agent.stop(), 0) << agent.stderr_text();
  EXPECT_TRUE(home_.log_lines_with("s3cret").empty());
  EXPECT_TRUE(home_.log_lines_with("ada:").empty());
}

}  // namespace
