#include "tq_agentd/device_policy.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tq_core/async/runtime.hpp"
#include "tq_core/log.hpp"
#include "tq_fake_odoo/fake_odoo.hpp"

namespace tq_agentd::device_policy {
namespace {

using tq_core::log::Level;
using tq_fake_odoo::Behaviour;
using tq_fake_odoo::Endpoint;

constexpr std::string_view kUnreadable =
    "could not read device policy; keeping the current settings";
constexpr std::string_view kNoInterval =
    "the backend expressed no screenshot interval; keeping the current one";
constexpr std::string_view kAdopted = "adopted the company's screenshot interval";

struct NeverTracking final : tq_collectors::CollectionGate {
  asio::awaitable<bool> should_collect() override { co_return false; }
};

struct PolicyTest : ::testing::Test {
  tq_core::async::Runtime runtime;
  tq_fake_odoo::FakeOdooServer server;
  std::shared_ptr<tq_collectors::TrackedInterval> cadence =
      std::make_shared<tq_collectors::TrackedInterval>(std::make_shared<NeverTracking>(),
                                                       std::make_shared<tq_core::ManualClock>());

  std::shared_ptr<tq_sync::OdooHttpTransport> transport(std::string base_url) {
    tq_sync::OdooSettings settings{
        std::move(base_url),          server.api_key(), "desk", "Linux", "0.1.0",
        tq_core::DeviceId::generate()};
    return std::make_shared<tq_sync::OdooHttpTransport>(
        std::move(settings), std::make_shared<tq_sync::HttpClient>(runtime.executor()));
  }
  void refresh_with(std::shared_ptr<tq_sync::OdooHttpTransport> odoo) {
    runtime.block_on(refresh(std::move(odoo), cadence));
  }
};

TEST_F(PolicyTest, WithoutAServerNothingIsAskedOrLogged) {
  tq_core::log::ScopedCapture log;
  refresh_with(nullptr);
  EXPECT_TRUE(log->records().empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(cadence->interval_ms(), tq_collectors::TrackedInterval::kDefaultIntervalMs);
}

TEST_F(PolicyTest, AnIntervalFromTheServerIsAdopted) {
  const struct {
    std::string body;
    std::uint64_t interval_ms;
  } cases[] = {
      {R"({"screenshot_interval_seconds":300})", 300'000},
      {R"({"screenshot_interval_seconds":18446744073709551615})", UINT64_MAX},
  };
  for (const auto& c : cases) {
    tq_core::log::ScopedCapture log;
    server.set(Endpoint::Config, Behaviour{.body = c.body});
    refresh_with(transport(server.base_url()));
    EXPECT_EQ(cadence->interval_ms(), c.interval_ms) << c.body;
    const auto adopted = log->with_message(kAdopted);
    ASSERT_EQ(adopted.size(), 1u) << c.body;
    EXPECT_EQ(adopted[0].level, Level::Info);
    EXPECT_EQ(adopted[0].target, "tq_agentd::services");
  }
  EXPECT_EQ(server.requests_to(Endpoint::Config).at(0).method, "GET");
}

TEST_F(PolicyTest, APolicyWithoutIntervalOrUnreadableKeepsTheCurrentOne) {
  cadence->set_interval_secs(120);
  const struct {
    std::string name;
    Behaviour behaviour;
    std::string_view message;
  } cases[] = {
      {"no member", Behaviour{.body = "{}"}, kNoInterval},
      {"zero", Behaviour{.body = R"({"screenshot_interval_seconds":0})"}, kNoInterval},
      {"null", Behaviour{.body = R"({"screenshot_interval_seconds":null})"}, kUnreadable},
      {"negative", Behaviour{.body = R"({"screenshot_interval_seconds":-5})"}, kUnreadable},
      {"server error", Behaviour{.status = 500, .body = "down"}, kUnreadable},
  };
  for (const auto& c : cases) {
    tq_core::log::ScopedCapture log;
    server.set(Endpoint::Config, c.behaviour);
    refresh_with(transport(server.base_url()));
    EXPECT_EQ(cadence->interval_ms(), 120'000u) << c.name;
    const auto records = log->records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].message, c.message) << c.name;
    EXPECT_EQ(records[0].level, Level::Debug) << c.name;
    EXPECT_EQ(records[0].field("error").has_value(), c.message == kUnreadable) << c.name;
  }
}

TEST_F(PolicyTest, AnUnreachableServerKeepsTheCurrentInterval) {
  tq_core::log::ScopedCapture log;
  const std::string base_url = server.base_url();
  server.stop();
  refresh_with(transport(base_url));
  EXPECT_EQ(cadence->interval_ms(), tq_collectors::TrackedInterval::kDefaultIntervalMs);
  const auto unreadable = log->with_message(kUnreadable);
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_TRUE(
      unreadable[0].field("error")->starts_with("dependency 'odoo sync transport' unavailable: "));
}

}  // namespace
}  // namespace tq_agentd::device_policy
