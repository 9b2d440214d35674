// The demo's company server as the person trying the demo meets it: a line on the terminal for
// each upload it accepted, and the dashboard page (the portal link's address) listing what
// arrived. The uploads come through the agent's own transport, so the page reads the agent's
// real wire form.

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tq_core/testing/async.hpp"
#include "tq_fake_odoo/fake_odoo.hpp"
#include "tq_sync/odoo_transport.hpp"
#include "tq_sync/payload.hpp"

namespace tq_fake_odoo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tq_core::testing::run;
namespace ev = tq_core::events;

constexpr std::int64_t kStart = 1'772'357'400;  // a moment of the demo: the timer's start

struct DemoServerTest : ::testing::Test {
  std::mutex lines_lock;
  std::vector<std::string> lines;
  FakeOdooServer server{FakeOdooOptions{.demo = true, .on_upload = [this](const std::string& line) {
                                          std::lock_guard guard(lines_lock);
                                          lines.push_back(line);
                                        }}};
  asio::thread_pool pool{2};
  std::shared_ptr<tq_sync::HttpClient> http =
      std::make_shared<tq_sync::HttpClient>(pool.get_executor());
  tq_sync::OdooHttpTransport transport{
      tq_sync::OdooSettings{server.base_url(), server.api_key(), "demo-host", "Linux", "0.1.0",
                            tq_core::DeviceId::generate()},
      http};

  void upload(tq_core::DomainEvent event, std::int64_t seconds_after_start) {
    tq_core::ManualClock clock(*tq_core::Timestamp::from_unix(kStart + seconds_after_start, 0));
    const auto envelope =
        tq_core::EventEnvelope::make(std::move(event), tq_core::DeviceId::generate(), clock);
    ASSERT_TRUE(
        run(transport.deliver(*tq_sync::encode_payload(envelope, envelope.device_id, 0, nullptr))));
  }

  static ev::ObservationRecorded reading(tq_core::ObservationPayload payload,
                                         std::int64_t seconds_after_start) {
    return {tq_core::Observation{
        tq_core::new_uuid_v7(), tq_core::new_uuid_v7(), tq_core::DeviceId::generate(),
        *tq_core::Timestamp::from_unix(kStart + seconds_after_start, 0), std::move(payload)}};
  }

  // An upload as anyone holding a token may send it, in any form.
  int raw_upload(const std::string& body, std::optional<std::string> token) {
    const auto reply = run(http->send(tq_sync::HttpRequest{
        tq_sync::HttpMethod::Post, server.base_url() + "/api/v1/events", std::move(token), body}));
    return reply ? reply->status : 0;
  }

  std::string dashboard() {
    const auto link = run(transport.portal_link());
    EXPECT_TRUE(link);
    const auto reply = run(http->send(tq_sync::HttpRequest{.url = link ? link->url : ""}));
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? reply->body : "";
  }

  std::vector<std::string> told() {
    std::lock_guard guard(lines_lock);
    return lines;
  }
};

// The line without its leading clock time, which is this machine's.
std::string kinds_of(const std::string& line) {
  static const std::regex clock("^\\d\\d:\\d\\d:\\d\\d (.*)$");
  std::smatch m;
  return std::regex_match(line, m, clock) ? m[1].str() : "no time in: " + line;
}

TEST_F(DemoServerTest, EachAcceptedUploadIsToldAndTheDashboardListsWhatArrivedNewestFirst) {
  const auto entry = tq_core::TimeEntryId::generate();
  upload(ev::TimerStarted{entry, 1, 11}, 0);
  upload(reading(tq_core::ActiveWindow{"Editor", "Plan <b>Q&A</b> \"draft\""}, 5), 5);
  upload(reading(
             tq_core::ActivityLevel{.score_percent = 42, .engagement = tq_core::Engagement::Active},
             30),
         30);
  upload(reading(tq_core::ActiveWindow{"Terminal", std::nullopt}, 40), 40);
  upload(reading(
             tq_core::ActivityLevel{.score_percent = 7, .engagement = tq_core::Engagement::Passive},
             60),
         60);
  upload(reading(tq_core::Screenshot{"/9j/4AAQSkZJRg==", 160, 90, true}, 61), 61);
  upload(ev::TimerStopped{entry, tq_core::WallDuration::from_secs(75), 1, 11}, 75);
  // Refused uploads are neither told nor listed.
  EXPECT_EQ(raw_upload(R"({"events":[]})", "no-such-token"), 401);

  std::vector<std::string> kinds;
  for (const auto& line : told()) kinds.push_back(kinds_of(line));
  EXPECT_THAT(kinds,
              ::testing::ElementsAre("accepted 1 event: 1 timer_started",
                                     "accepted 1 event: 1 observation_recorded (active_window)",
                                     "accepted 1 event: 1 observation_recorded (activity_level)",
                                     "accepted 1 event: 1 observation_recorded (active_window)",
                                     "accepted 1 event: 1 observation_recorded (activity_level)",
                                     "accepted 1 event: 1 observation_recorded (screenshot)",
                                     "accepted 1 event: 1 timer_stopped"));

  const std::string page = dashboard();
  EXPECT_THAT(page, HasSubstr("<meta http-equiv=\"refresh\""));
  EXPECT_THAT(page, HasSubstr("7 uploads accepted, 7 events"));
  // The time entry: the server's names for its project and task, the tracked time, its end.
  std::smatch row;
  ASSERT_TRUE(std::regex_search(page, row, std::regex("<tr class=\"entry\">.*</tr>")));
  EXPECT_THAT(row.str(),
              HasSubstr("<td>Internal</td><td>Meetings</td><td>0:01:15</td><td>stopped</td>"));
  // Activity windows, the newer first, each with the foreground window seen last before its end;
  // the title is text, never markup.
  std::vector<std::string> activity;
  const std::regex activity_row("<tr class=\"activity\"><td>\\d\\d:\\d\\d:\\d\\d</td>(.*</tr>)");
  for (std::sregex_iterator it(page.begin(), page.end(), activity_row), end; it != end; ++it)
    activity.push_back((*it)[1].str());
  EXPECT_THAT(activity,
              ::testing::ElementsAre("<td>7 % (passive)</td><td>Terminal</td><td>—</td></tr>",
                                     "<td>42 % (active)</td><td>Editor</td><td>Plan "
                                     "&lt;b&gt;Q&amp;A&lt;/b&gt; &quot;draft&quot;</td></tr>"));
  EXPECT_THAT(page, HasSubstr("src=\"data:image/jpeg;base64,/9j/4AAQSkZJRg==\""));
  EXPECT_THAT(page, HasSubstr("160×90, blurred"));
}

TEST_F(DemoServerTest, WhatAnUploadNamesCanNeitherSteerTheTerminalNorBreakOutOfThePage) {
  const auto token = run(transport.access_token());
  ASSERT_TRUE(token);
  const std::string hostile_shot =
      R"({"observation":{"id":"0190c3a2-0000-7000-8000-000000000001",)"
      R"("collector_id":"0190c3a2-0000-7000-8000-000000000002",)"
      R"("device_id":"0190c3a2-0000-7000-8000-000000000003","occurred_at":"2026-03-01T09:30:00Z",)"
      R"("payload":{"type":"screenshot","image_base64":"\"><script>alert(1)</script>",)"
      R"("width":1,"height":1,"blurred":false}},"type":"ObservationRecorded"})";
  ASSERT_EQ(raw_upload(R"({"events":[{"event_type":"x\u001b[2Jy","payload":{"type":"Nonsense"}},)"
                       R"({"event_type":"observation_recorded","payload":)" +
                           hostile_shot + "}]}",
                       *token),
            200);

  ASSERT_EQ(told().size(), 1u);
  EXPECT_EQ(kinds_of(told()[0]),
            "accepted 2 events: 1 x?[2Jy, 1 observation_recorded (screenshot)");
  const std::string page = dashboard();
  EXPECT_THAT(page, HasSubstr("1 upload accepted, 2 events"));
  EXPECT_THAT(page, Not(HasSubstr("<script>")));
  EXPECT_THAT(page, HasSubstr("(not an image)"));
}

TEST(DemoServer, TodaysAnswerDeductsNothingInTheDemoOnly) {
  for (const bool demo : {false, true}) {
    FakeOdooServer server(FakeOdooOptions{.demo = demo});
    asio::thread_pool pool{2};
    tq_sync::OdooHttpTransport transport(
        tq_sync::OdooSettings{server.base_url(), server.api_key(), "demo-host", "Linux", "0.1.0",
                              tq_core::DeviceId::generate()},
        std::make_shared<tq_sync::HttpClient>(pool.get_executor()));
    const auto today = run(transport.today_totals(std::nullopt));
    ASSERT_TRUE(today) << demo;
    EXPECT_EQ(today->deducted_seconds, demo ? 0u : 600u);
  }
}

}  // namespace
}  // namespace tq_fake_odoo
