// JSON forms of the requests and replies: the exact texts written, and what readers accept.
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "tq_core/testing/time.hpp"
#include "tq_ipc/messages.hpp"

namespace tq_ipc {
namespace {

using tq_core::testing::at;

using tq_core::json::from_text;
using tq_core::json::to_text;

const auto kEntry = *tq_core::TimeEntryId::parse("0190c3a2-7b1c-7def-8a12-3456789abcde");

template <typename T>
std::string read_error(std::string_view text) {
  auto got = from_text<T>(text);
  return got ? "accepted" : got.error().message();
}

// Writes `value`, compares with `text`, reads `text` back and compares with `value`.
template <typename T>
void expect_both_ways(const T& value, std::string_view text) {
  EXPECT_EQ(to_text(value), text);
  auto back = from_text<T>(text);
  ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
  EXPECT_TRUE(*back == value) << text;
}

TEST(RequestJson, EveryKindHasItsTextAndReadsBack) {
  using R = IpcRequest;
  const std::pair<IpcRequest, std::string_view> cases[] = {
      {R::Ping{}, R"({"type":"Ping"})"},
      {R::GetHealth{}, R"({"type":"GetHealth"})"},
      {R::Login{"ann@example.com", "pw\"\\\n"},
       R"({"type":"Login","identifier":"ann@example.com","secret":"pw\"\\\n"})"},
      {R::Logout{}, R"({"type":"Logout"})"},
      {R::StartTimer{}, R"({"type":"StartTimer","note":null})"},
      {R::StartTimer{"Zürich \x01"}, R"({"type":"StartTimer","note":"Zürich \u0001"})"},
      {R::PauseTimer{}, R"({"type":"PauseTimer"})"},
      {R::ResumeTimer{}, R"({"type":"ResumeTimer"})"},
      {R::StopTimer{}, R"({"type":"StopTimer"})"},
      {R::StartTracking{}, R"({"type":"StartTracking"})"},
      {R::PauseTracking{}, R"({"type":"PauseTracking"})"},
      {R::ResumeTracking{}, R"({"type":"ResumeTracking"})"},
      {R::StopTracking{}, R"({"type":"StopTracking"})"},
      {R::TriggerSync{}, R"({"type":"TriggerSync"})"},
      {R::ListProjects{}, R"({"type":"ListProjects"})"},
      {R::SetActiveProject{12, std::nullopt},
       R"({"type":"SetActiveProject","project_id":12,"task_id":null})"},
      {R::SetActiveProject{std::numeric_limits<std::int64_t>::min(), -1},
       R"({"type":"SetActiveProject","project_id":-9223372036854775808,"task_id":-1})"},
      {R::GetActiveProject{}, R"({"type":"GetActiveProject"})"},
      {R::WhoAmI{}, R"({"type":"WhoAmI"})"},
      {R::ResolveIdleTime{true}, R"({"type":"ResolveIdleTime","keep":true})"},
      {R::GetDashboardLink{}, R"({"type":"GetDashboardLink"})"},
      {R::GetOdooConfig{}, R"({"type":"GetOdooConfig"})"},
      {R::SetOdooConfig{"https://odoo.example", ""},
       R"({"type":"SetOdooConfig","base_url":"https://odoo.example","api_key":""})"},
      {R::StartDeviceLink{}, R"({"type":"StartDeviceLink"})"},
      {R::GetDeviceLinkStatus{}, R"({"type":"GetDeviceLinkStatus"})"},
  };
  std::size_t kinds = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    expect_both_ways(cases[i].first, cases[i].second);
    EXPECT_EQ(cases[i].first.name(), IpcRequest::kNames[cases[i].first.variant().index()]);
    if (i == 0 || cases[i].first.variant().index() != cases[i - 1].first.variant().index()) ++kinds;
  }
  EXPECT_EQ(kinds, std::variant_size_v<IpcRequest::Variant>);
  expect_both_ways(RequestEnvelope{std::numeric_limits<std::uint64_t>::max(), 1, R::Ping{}},
                   R"({"id":18446744073709551615,"version":1,"request":{"type":"Ping"}})");
}

TEST(RequestJson, ReaderAcceptsKeysInAnyOrderUnknownKeysAndAbsentOptionals) {
  using R = IpcRequest;
  const std::pair<std::string_view, RequestEnvelope> cases[] = {
      {R"({"version":1,"request":{"type":"Ping"},"id":5})", {5, 1, R::Ping{}}},
      {R"({"trace":{"a":[1,2]},"id":5,"version":1,"request":{"type":"Ping","extra":1}})",
       {5, 1, R::Ping{}}},
      {R"({"id":0,"version":1,"request":{"note":"x","type":"StartTimer"}})",
       {0, 1, R::StartTimer{"x"}}},
      {R"({"id":1,"version":1,"request":{"type":"StartTimer"}})", {1, 1, R::StartTimer{}}},
      {R"({"id":1,"version":1,"request":{"type":"StartTimer","note":null}})",
       {1, 1, R::StartTimer{}}},
      {R"({"id":1,"version":1,"request":{"type":"SetActiveProject"}})",
       {1, 1, R::SetActiveProject{}}},
      {R"({"id":1,"version":2,"request":{"type":"Logout"}})", {1, 2, R::Logout{}}},
      {R"({"id":1,"version":1,"request":{"keep":false,"type":"ResolveIdleTime","x":null}})",
       {1, 1, R::ResolveIdleTime{false}}},
      {R"([7,1,{"type":"GetHealth"}])", {7, 1, R::GetHealth{}}},
      {R"({"id":1,"version":1,"request":["Login","a","b"]})", {1, 1, R::Login{"a", "b"}}},
  };
  for (const auto& [text, want] : cases) {
    auto got = from_text<RequestEnvelope>(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(RequestJson, ReaderRefusesMalformedEnvelopesAndRequests) {
  const std::string names =
      "one of `Ping`, `GetHealth`, `Login`, `Logout`, `StartTimer`, `PauseTimer`, "
      "`ResumeTimer`, `StopTimer`, `StartTracking`, `PauseTracking`, `ResumeTracking`, "
      "`StopTracking`, `TriggerSync`, `ListProjects`, `SetActiveProject`, `GetActiveProject`, "
      "`WhoAmI`, `ResolveIdleTime`, `GetDashboardLink`, `GetOdooConfig`, `SetOdooConfig`, "
      "`StartDeviceLink`, `GetDeviceLinkStatus`";
  const auto env = [](std::string_view request) {
    return std::string(R"({"id":1,"version":1,"request":)").append(request).append("}");
  };
  const std::pair<std::string, std::string> cases[] = {
      {R"("Ping")",
       "invalid type: string \"Ping\", expected struct RequestEnvelope at line 1 column 6"},
      {"7", "invalid type: integer `7`, expected struct RequestEnvelope at line 1 column 1"},
      {"[1,1]",
       "invalid length 2, expected struct RequestEnvelope with 3 elements at line 1 "
       "column 5"},
      {R"({"id":1,"version":65536,"request":{"type":"Ping"}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 23"},
      {R"({"id":-1,"version":1,"request":{"type":"Ping"}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1,"id":1,"version":1,"request":{"type":"Ping"}})",
       "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"request":{"type":"Ping"}})", "missing field `version` at line 1 column 34"},
      {env(R"({"type":"ping"})"), "unknown variant `ping`, expected " + names},
      {env(R"({"type":"Ping","type":"Ping"})"), "duplicate field `type`"},
      {env(R"({"note":"x"})"), "missing field `type`"},
      {env(R"({"type":"Login","identifier":"a"})"), "missing field `secret`"},
      {env(R"(["Login","a"])"),
       "invalid length 1, expected struct variant IpcRequest::Login with 2 elements"},
      {env(R"({"type":"ResolveIdleTime","keep":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {env(R"({"type":"StartTimer","note":"a","note":"b"})"), "duplicate field `note`"},
      {env(R"({"type":"SetActiveProject","project_id":1.0})"),
       "invalid type: floating point `1.0`, expected i64"},
      {env(R"({"type":"SetActiveProject","project_id":"1"})"),
       "invalid type: string \"1\", expected i64"},
      {env(R"({"type":"SetActiveProject","project_id":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {env(R"({"type":"StartTimer","note":"\ud800"})"), ""},
      {env(R"(5)"), "invalid type: integer `5`, expected internally tagged enum IpcRequest"},
  };
  for (const auto& [text, error] : cases) {
    const std::string got = read_error<RequestEnvelope>(text);
    EXPECT_NE(got, "accepted") << text;
    // Errors inside the request carry the position of the envelope reader; only the text
    // before it is fixed here.
    EXPECT_EQ(got.substr(0, error.size()), error) << text;
  }
}

HealthReport running_report() {
  HealthReport r;
  r.as_of = at("2026-03-02T08:15:00.250Z");
  r.timer.state = tq_core::TimerState::Running{kEntry, at("2026-03-02T08:00:00.000250Z"),
                                               tq_core::WallDuration(90, 5)};
  r.timer.elapsed = tq_core::WallDuration(990, 250'000'005);
  r.timer.as_of = at("2026-03-02T08:15:00.000000001Z");
  r.tracking = {tq_core::TrackingState::Active{at("2026-03-02T08:00:00Z")},
                at("2026-03-02T08:15:00Z")};
  r.pending_sync_entries = 3;
  r.screenshot_count = std::numeric_limits<std::uint64_t>::max();
  r.pending_idle_decision = tq_core::WallDuration(600, 0);
  r.recorded_today_seconds = 7200;
  return r;
}

TEST(ResponseJson, EveryKindHasItsTextAndReadsBack) {
  using R = IpcResponse;
  const std::pair<IpcResponse, std::string> cases[] = {
      {R::Pong{}, R"({"type":"Pong"})"},
      {running_report(),
       R"({"type":"Health","as_of":"2026-03-02T08:15:00.250Z",)"
       R"("timer":{"state":{"status":"running","time_entry_id":"0190c3a2-7b1c-7def-8a12-3456789abcde",)"
       R"("started_at":"2026-03-02T08:00:00.000250Z","accumulated":{"secs":90,"nanos":5}},)"
       R"("elapsed":{"secs":990,"nanos":250000005},"as_of":"2026-03-02T08:15:00.000000001Z"},)"
       R"("tracking":{"state":{"status":"active","started_at":"2026-03-02T08:00:00Z"},)"
       R"("as_of":"2026-03-02T08:15:00Z"},"pending_sync_entries":3,)"
       R"("screenshot_count":18446744073709551615,"pending_idle_decision":{"secs":600,"nanos":0},)"
       R"("recorded_today_seconds":7200})"},
      {R::LoggedIn{"Ann"}, R"({"type":"LoggedIn","display_name":"Ann"})"},
      {R::CurrentUser{}, R"({"type":"CurrentUser","display_name":null})"},
      {R::CurrentUser{"Ann"}, R"({"type":"CurrentUser","display_name":"Ann"})"},
      {R::Ack{}, R"({"type":"Ack"})"},
      {R::Projects{}, R"({"type":"Projects","projects":[]})"},
      {R::Projects{{{12, "Site", {{34, "Wiring"}, {-5, "Ünits"}}}, {-1, "", {}}}},
       R"({"type":"Projects","projects":[{"id":12,"name":"Site","tasks":[{"id":34,"name":"Wiring"},)"
       R"({"id":-5,"name":"Ünits"}]},{"id":-1,"name":"","tasks":[]}]})"},
      {R::ActiveProjectInfo{}, R"({"type":"ActiveProjectInfo","active":null})"},
      {R::ActiveProjectInfo{ActiveProject{12, std::nullopt}},
       R"({"type":"ActiveProjectInfo","active":{"project_id":12,"task_id":null}})"},
      {R::ActiveProjectInfo{ActiveProject{12, 34}},
       R"({"type":"ActiveProjectInfo","active":{"project_id":12,"task_id":34}})"},
      {R::Error{"no Odoo backend is configured"},
       R"({"type":"Error","message":"no Odoo backend is configured"})"},
      {R::DashboardLink{"https://x/y?a=1&b=2"},
       R"({"type":"DashboardLink","url":"https://x/y?a=1&b=2"})"},
      {R::OdooConfig{}, R"({"type":"OdooConfig","base_url":null,"api_key":null})"},
      {R::OdooConfig{"https://odoo.example", std::nullopt},
       R"({"type":"OdooConfig","base_url":"https://odoo.example","api_key":null})"},
      {R::DeviceLinkStarted{"https://odoo.example/link"},
       R"({"type":"DeviceLinkStarted","auth_url":"https://odoo.example/link"})"},
      {R::DeviceLinkStatus{DeviceLinkStatus::Idle{}},
       R"({"type":"DeviceLinkStatus","status":{"status":"Idle"}})"},
      {R::DeviceLinkStatus{DeviceLinkStatus::Pending{}},
       R"({"type":"DeviceLinkStatus","status":{"status":"Pending"}})"},
      {R::DeviceLinkStatus{DeviceLinkStatus::Approved{"Ann"}},
       R"({"type":"DeviceLinkStatus","status":{"status":"Approved","display_name":"Ann"}})"},
      {R::DeviceLinkStatus{DeviceLinkStatus::Denied{}},
       R"({"type":"DeviceLinkStatus","status":{"status":"Denied"}})"},
      {R::DeviceLinkStatus{DeviceLinkStatus::Failed{"timed out"}},
       R"({"type":"DeviceLinkStatus","status":{"status":"Failed","message":"timed out"}})"},
  };
  std::set<std::size_t> kinds;
  for (const auto& [value, text] : cases) {
    expect_both_ways(value, text);
    kinds.insert(value.variant().index());
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<IpcResponse::Variant>);
  expect_both_ways(ResponseEnvelope{7, 1, R::Pong{}},
                   R"({"id":7,"version":1,"response":{"type":"Pong"}})");
}

TEST(ResponseJson, SnapshotsOfEveryStateHaveTheirTexts) {
  HealthReport r;
  r.as_of = at("2026-03-02T08:15:00Z");
  r.timer = tq_core::TimerSnapshot::of(tq_core::TimerState(), r.as_of);
  r.tracking = {tq_core::TrackingState(), r.as_of};
  expect_both_ways(
      IpcResponse(r),
      R"({"type":"Health","as_of":"2026-03-02T08:15:00Z",)"
      R"("timer":{"state":{"status":"stopped"},"elapsed":{"secs":0,"nanos":0},"as_of":"2026-03-02T08:15:00Z"},)"
      R"("tracking":{"state":{"status":"stopped"},"as_of":"2026-03-02T08:15:00Z"},)"
      R"("pending_sync_entries":0,"screenshot_count":0,"pending_idle_decision":null,)"
      R"("recorded_today_seconds":0})");

  expect_both_ways(
      tq_core::TimerState(tq_core::TimerState::Paused{kEntry, tq_core::WallDuration(61, 0)}),
      R"({"status":"paused","time_entry_id":"0190c3a2-7b1c-7def-8a12-3456789abcde",)"
      R"("accumulated":{"secs":61,"nanos":0}})");
  expect_both_ways(
      tq_core::TrackingState(tq_core::TrackingState::Paused{at("2026-03-02T08:00:00Z")}),
      R"({"status":"paused","started_at":"2026-03-02T08:00:00Z"})");
}

TEST(ResponseJson, ReaderTakesDurationsOnlyAsSecsAndNanos) {
  const std::string head =
      R"({"status":"paused","time_entry_id":"0190c3a2-7b1c-7def-8a12-3456789abcde","accumulated":)";
  auto carried = from_text<tq_core::TimerState>(head + R"({"nanos":1500000000,"secs":1}})");
  ASSERT_TRUE(carried.has_value()) << carried.error().message();
  EXPECT_EQ(*carried, tq_core::TimerState(tq_core::TimerState::Paused{
                          kEntry, tq_core::WallDuration(2, 500'000'000)}));
  EXPECT_NE(read_error<tq_core::TimerState>(head + R"({"secs":1,"nanos":0,"millis":0}})"),
            "accepted");
  EXPECT_NE(read_error<tq_core::TimerState>(head +
                                            R"({"secs":18446744073709551615,"nanos":1000000000}})"),
            "accepted");
  EXPECT_NE(read_error<ResponseEnvelope>(R"({"id":1,"version":1,"response":{"type":"pong"}})"),
            "accepted");
  EXPECT_NE(
      read_error<ResponseEnvelope>(
          R"({"id":1,"version":1,"response":{"type":"DeviceLinkStatus","status":{"status":"idle"}}})"),
      "accepted");
}

}  // namespace
}  // namespace tq_ipc
