// The agent with a company server: the fake one, in this process, with the agent pointed at it
// through the environment.
#include <string>

#include <gtest/gtest.h>

#include "tq_agent_harness/agent_process.hpp"
#include "tq_core/text.hpp"
#include "tq_fake_odoo/fake_odoo.hpp"
#include "tq_system/agent_secrets.hpp"

namespace {

using tq_agent_harness::AgentHome;
using tq_agent_harness::AgentProcess;
using tq_agent_harness::read_file;
using tq_fake_odoo::Behaviour;
using tq_fake_odoo::Endpoint;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tq_system::clear_agent_secrets();
    home_.set_env("TOLVENAR_ODOO_BASE_URL", server_.base_url());
    home_.set_env("TOLVENAR_ODOO_API_KEY", server_.api_key());
  }
  void TearDown() override { tq_system::clear_agent_secrets(); }

  tq_fake_odoo::FakeOdooServer server_;
  AgentHome home_;
};

TEST_F(ServerTest, StartUpRegistersTheDevice) {
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  const auto device_id = read_file(home_.data_dir() / "device-id");
  EXPECT_EQ(agent.stop(), 0) << agent.stderr_text();

  const auto registrations = server_.requests_to(Endpoint::Register);
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].method, "POST");
  EXPECT_FALSE(registrations[0].header("Authorization"));
  const std::string body = registrations[0].body;
  EXPECT_TRUE(
      body.starts_with(R"({"app_version":"0.1.0","device_uuid":")" + *device_id + R"(","name":")"))
      << body;
  EXPECT_TRUE(body.ends_with(R"(","platform":"Linux"})")) << body;
  EXPECT_EQ(server_.requests().at(0).path, "/api/v1/devices/register");
  EXPECT_EQ(home_.log_lines_with("registered with Odoo backend").size(), 1u);
}

TEST_F(ServerTest, AFailedRegistrationIsAWarningAndTheStartGoesOn) {
  server_.set(Endpoint::Register,
              Behaviour{.status = 409, .body = R"({"error":{"message":"device is retired"}})"});
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  EXPECT_EQ(agent.stop(), 0);
  const auto warned = home_.log_lines_with(
      "failed to self-register with Odoo at startup; the sync engine's own health check and "
      "backoff will keep retrying");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(R"("level":"WARN")"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("dependency 'odoo sync transport' unavailable: HTTP 409: device is "
                           "retired"),
            std::string::npos)
      << warned[0];
  EXPECT_TRUE(home_.log_lines_with("registered with Odoo backend").empty());
}

TEST_F(ServerTest, WithoutAServerNothingIsAsked) {
  const struct {
    const char* name;
    std::optional<std::string> url, key;
  } cases[] = {
      {"no variables", std::nullopt, std::nullopt},
      {"URL alone", server_.base_url(), std::nullopt},
      {"empty key", server_.base_url(), ""},
  };
  for (const auto& c : cases) {
    AgentHome home;
    home.set_env("TOLVENAR_ODOO_BASE_URL", c.url);
    home.set_env("TOLVENAR_ODOO_API_KEY", c.key);
    AgentProcess agent(home);
    ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_EQ(home.log_lines_with("using in-memory mock sync transport").size(), 1u) << c.name;
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
