#include "tq_agentd/day_deductions.hpp"

#include <memory>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "tq_core/async/runtime.hpp"
#include "tq_core/log.hpp"
#include "tq_fake_odoo/fake_odoo.hpp"

namespace tq_agentd::day_deductions {
namespace {

using namespace std::chrono_literals;
using tq_core::Timestamp;
using tq_fake_odoo::Behaviour;
using tq_fake_odoo::Endpoint;

Timestamp at(const char* text) {
  return Timestamp::parse_rfc3339(text).value();
}

struct DeductionsTest : ::testing::Test {
  tq_core::async::Runtime runtime;
  tq_fake_odoo::FakeOdooServer server;
  // 22:00 in New York, five hours behind UTC in early March.
  std::shared_ptr<tq_core::ManualClock> clock =
      std::make_shared<tq_core::ManualClock>(at("2026-03-03T03:00:00Z"));
  std::shared_ptr<const tq_app::DayZone> zone =
      std::make_shared<tq_app::LocalDayZone>("America/New_York");
  Sources sources{transport(), "America/New_York", clock, zone,
                  std::make_shared<tq_app::DeductedSeconds>()};

  std::shared_ptr<tq_sync::OdooHttpTransport> transport() {
    tq_sync::OdooSettings settings{
        server.base_url(), server.api_key(), "desk",
        "Linux",           "0.1.0",          tq_core::DeviceId::generate()};
    return std::make_shared<tq_sync::OdooHttpTransport>(
        std::move(settings), std::make_shared<tq_sync::HttpClient>(runtime.executor()));
  }
  void answer_today(std::string body) { server.set(Endpoint::Today, Behaviour{.body = body}); }
  void refresh_now() { runtime.block_on(refresh(sources)); }
  // The figure as the health report sees it at the clock's time.
  std::uint64_t deducted_today() const {
    return sources.figure->for_day(zone->today_bounds(clock->now())->start);
  }
};

TEST_F(DeductionsTest, TheFigureBelongsToTheLocalDayItWasFetchedIn) {
  answer_today(R"({"seconds":12020,"deducted_seconds":1200})");
  refresh_now();
  EXPECT_EQ(deducted_today(), 1200u);
  EXPECT_EQ(server.requests_to(Endpoint::Today).at(0).target,
            "/api/v1/time/today?tz=America%2FNew_York");

  // Local midnight passes: yesterday's figure says nothing about today until the next fetch.
  clock->set(at("2026-03-03T05:00:00Z"));
  EXPECT_EQ(deducted_today(), 0u);
  answer_today(R"({"seconds":60,"deducted_seconds":30})");
  refresh_now();
  EXPECT_EQ(deducted_today(), 30u);
  // Before midnight of the day it was fetched for, it still counts.
  clock->set(at("2026-03-04T04:59:59Z"));
  EXPECT_EQ(deducted_today(), 30u);
}

TEST_F(DeductionsTest, AFailedFetchKeepsTheLastFigure) {
  answer_today(R"({"seconds":3600,"deducted_seconds":900})");
  refresh_now();
  for (const Behaviour& failure : {Behaviour{.status = 503, .body = "busy"},
                                   Behaviour{.body = R"({"deducted_seconds":60})"}}) {
    tq_core::log::ScopedCapture log;
    server.set(Endpoint::Today, failure);
    refresh_now();
    EXPECT_EQ(deducted_today(), 900u);
    const auto lines =
        log->with_message("could not refresh today's deductions; keeping the last figure");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, tq_core::log::Level::Debug);
    EXPECT_EQ(lines[0].target, "tq_agentd::day_deductions");
    EXPECT_TRUE(lines[0].field("error")->starts_with("dependency 'odoo sync transport'"));
  }

  // A reply without the deduction means none.
  answer_today(R"({"seconds":3600})");
  refresh_now();
  EXPECT_EQ(deducted_today(), 0u);
}

TEST_F(DeductionsTest, WithoutAZoneNameNoZoneIsSent) {
  sources.zone_name.reset();
  refresh_now();
  EXPECT_EQ(server.requests_to(Endpoint::Today).at(0).target, "/api/v1/time/today");
}

TEST_F(DeductionsTest, TheTaskFetchesAtOnce) {
  answer_today(R"({"seconds":1,"deducted_seconds":42})");
  asio::co_spawn(runtime.executor(), run(sources, 3'600'000ms), asio::detached);
  for (int i = 0; i < 3000 && deducted_today() != 42; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(deducted_today(), 42u);
  EXPECT_EQ(server.requests_to(Endpoint::Today).size(), 1u);
}

TEST(DayDeductionsTick, ASlowRequestDelaysTheTicksAfterIt) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  const struct {
    Clock::duration due, ready, next;
  } cases[] = {
      {0s, 0s, 30s},      // on time: one period later
      {30s, 12s, 60s},    // waited for the tick
      {30s, 41s, 71s},    // came back late: one period after that, no burst
      {30s, 200s, 230s},  // several periods late: still one tick
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_tick(t0 + c.due, t0 + c.ready, 30'000ms), t0 + c.next)
        << c.due.count() << " " << c.ready.count();
}

}  // namespace
}  // namespace tq_agentd::day_deductions
