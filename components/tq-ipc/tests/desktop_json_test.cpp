// The desktop's side of the messages' JSON: how it reads a reply body (what it accepts, and the
// exact text and position of every refusal), how it writes a request envelope, the values the web
// page receives, and the rendering that "unexpected response" failures append.
#include <gtest/gtest.h>

#include "tq_core/testing/time.hpp"
#include "tq_ipc/messages.hpp"

namespace tq_ipc {
namespace {

using tq_core::testing::at;

namespace json = tq_core::json;

constexpr std::string_view kEntryText = "0190c3a2-7b1c-7def-8a12-3456789abcde";

std::string env(std::string_view response) {
  return std::string(R"({"id":1,"version":1,"response":)").append(response).append("}");
}

// A stopped health report beside "type", with `extra` members before the closing brace.
std::string health(std::string_view extra = "") {
  return std::string(
             R"({"type":"Health","as_of":"2026-03-02T08:15:00Z","timer":{"state":{"status":"stopped"},)"
             R"("elapsed":{"secs":0,"nanos":0},"as_of":"2026-03-02T08:15:00Z"},"tracking":{"state":)"
             R"({"status":"stopped"},"as_of":"2026-03-02T08:15:00Z"},"pending_sync_entries":0,)"
             R"("screenshot_count":0,"recorded_today_seconds":0)")
      .append(extra)
      .append("}");
}

// A health reply whose timer state is `state`.
std::string timer_state(std::string_view state) {
  return std::string(R"({"type":"Health","as_of":"2026-03-02T08:15:00Z","timer":{"state":)")
      .append(state)
      .append(
          R"(,"elapsed":{"secs":0,"nanos":0},"as_of":"2026-03-02T08:15:00Z"},"tracking":{"state":)"
          R"({"status":"stopped"},"as_of":"2026-03-02T08:15:00Z"},"pending_sync_entries":0,)"
          R"("screenshot_count":0,"recorded_today_seconds":0})");
}

std::string paused_for(std::string_view accumulated) {
  return timer_state(std::string(R"({"status":"paused","time_entry_id":")")
                         .append(kEntryText)
                         .append(R"(","accumulated":)")
                         .append(accumulated)
                         .append("}"));
}

std::string as_of(std::string_view timestamp) {
  return env(
      std::string(R"({"type":"Health","as_of":)").append(timestamp).append(R"(,"timer":{}})"));
}

TEST(DesktopReplyReading, AcceptsEveryShapeTheRulesAllow) {
  using R = IpcResponse;
  const std::pair<std::string, IpcResponse> cases[] = {
      {env(R"({"type":"Pong"})") + "\n", R::Pong{}},
      {R"({"response":{"type":"Pong"},"version":2,"id":9,"sent_at":"x"})", R::Pong{}},
      {R"([5,1,{"type":"Pong"}])", R::Pong{}},
      {env(R"({"note":"x","type":"Ack"})"), R::Ack{}},
      {env(R"({"display_name":"Ann","type":"LoggedIn","x":[{"a":null}]})"), R::LoggedIn{"Ann"}},
      {env(R"(["LoggedIn",""])"), R::LoggedIn{""}},
      {env(R"({"type":"CurrentUser"})"), R::CurrentUser{}},
      {env(R"({"type":"CurrentUser","display_name":null})"), R::CurrentUser{}},
      {env(R"({"type":"OdooConfig"})"), R::OdooConfig{}},
      {env(R"({"type":"OdooConfig","base_url":"u"})"), R::OdooConfig{"u", std::nullopt}},
      {env(R"(["OdooConfig",null,null])"), R::OdooConfig{}},
      {env(R"({"type":"Projects","projects":[]})"), R::Projects{}},
      {env(R"({"type":"Projects","projects":[[7,"P",[[8,"T"]]],{"type":1,"id":-5,"name":"Q","tasks":[]}]})"),
       R::Projects{{{7, "P", {{8, "T"}}}, {-5, "Q", {}}}}},
      {env(R"({"type":"ActiveProjectInfo","active":null})"), R::ActiveProjectInfo{}},
      {env(R"({"type":"ActiveProjectInfo"})"), R::ActiveProjectInfo{}},
      {env(R"({"type":"ActiveProjectInfo","active":{"project_id":-7}})"),
       R::ActiveProjectInfo{ActiveProject{-7, std::nullopt}}},
      {env(R"({"type":"DeviceLinkStatus","status":{"status":"Idle","x":[1]}})"),
       R::DeviceLinkStatus{DeviceLinkStatus::Idle{}}},
      {env(R"({"type":"DeviceLinkStatus","status":[2,"Ann"]})"),
       R::DeviceLinkStatus{DeviceLinkStatus::Approved{"Ann"}}},
  };
  for (const auto& [body, want] : cases) {
    auto got = ResponseEnvelope::read_json(body);
    ASSERT_TRUE(got.has_value()) << body << ": " << got.error().message();
    EXPECT_EQ(got->response, want) << body;
  }

  // The health report: members in any order with "type" last, states in their list forms and by
  // index, a duration whose nanoseconds carry, timestamps with offsets, leap second, and extra
  // fraction digits, and an id in capitals without hyphens.
  const std::string mixed =
      R"({"recorded_today_seconds":18446744073709551615,"screenshot_count":0,"pending_sync_entries":3,)"
      R"("pending_idle_decision":[600,1500000000],"as_of":"2016-12-31T23:59:60.5Z",)"
      R"("tracking":{"as_of":"2026-03-02T10:15:00+02:00","state":[2,"2026-03-02T08:00:00.1234567891Z"]},)"
      R"("timer":{"as_of":"2026-03-02T08:15:00Z","elapsed":{"nanos":5,"secs":61},)"
      R"("state":["paused","0190C3A27B1C7DEF8A123456789ABCDE",{"nanos":5,"secs":61}]},"type":"Health"})";
  auto got = ResponseEnvelope::read_json(env(mixed));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const auto* report = got->response.get_if<HealthReport>();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->as_of.to_rfc3339(), "2016-12-31T23:59:60.500Z");
  EXPECT_EQ(report->pending_idle_decision, tq_core::WallDuration(601, 500'000'000));
  EXPECT_EQ(report->tracking.as_of, at("2026-03-02T08:15:00Z"));
  EXPECT_EQ(
      report->tracking.state,
      tq_core::TrackingState(tq_core::TrackingState::Paused{at("2026-03-02T08:00:00.123456789Z")}));
  EXPECT_EQ(report->timer.state,
            tq_core::TimerState(tq_core::TimerState::Paused{
                *tq_core::TimeEntryId::parse(kEntryText), tq_core::WallDuration(61, 5)}));
  EXPECT_EQ(report->recorded_today_seconds, UINT64_MAX);
}

// Faults met while the text is read carry the reader's position; faults that the kind readers
// find in the members they were handed come out positioned just past the envelope's closing
// brace (column 0 below stands for that).
TEST(DesktopReplyReading, RefusesMalformedRepliesWithTheirExactTextsAndPositions) {
  struct Case {
    std::string body;
    std::string message;
    std::size_t column;  // 0: the end of the body
  };
  const std::string kinds =
      "one of `Pong`, `Health`, `LoggedIn`, `CurrentUser`, `Ack`, `Projects`, "
      "`ActiveProjectInfo`, `Error`, `DashboardLink`, `OdooConfig`, `DeviceLinkStarted`, "
      "`DeviceLinkStatus`";
  const std::string deep =
      env(R"({"type":"Ack","x":)" + std::string(126, '[') + std::string(126, ']') + "}");
  const Case cases[] = {
      // The envelope.
      {"", "EOF while parsing a value", 0},
      {env(R"({"type":"Pong"})") + " {}", "trailing characters", 49},
      {env(R"({"type":"Pong"})").substr(0, 46), "EOF while parsing an object", 0},
      {R"({"id":1,"response":{"type":"Pong"}})", "missing field `version`", 0},
      {R"({"id":1,"id":1,"version":1,"response":{"type":"Pong"}})", "duplicate field `id`", 12},
      {R"({"id":-1,"version":1,"response":{"type":"Pong"}})",
       "invalid value: integer `-1`, expected u64", 8},
      {R"({"id":1,"version":65536,"response":{"type":"Pong"}})",
       "invalid value: integer `65536`, expected u16", 23},
      {R"({"id":null,"version":1,"response":{"type":"Pong"}})", "invalid type: null, expected u64",
       10},
      {R"([5,1])", "invalid length 2, expected struct ResponseEnvelope with 3 elements", 5},
      {R"([5,1,{"type":"Pong"},4])", "trailing characters", 22},
      {R"([5,1,{"type":"Pong"},])", "trailing comma", 22},
      {R"("Pong")", "invalid type: string \"Pong\", expected struct ResponseEnvelope", 6},
      // The reply's kind.
      {env(R"({"type":"ack"})"), "unknown variant `ack`, expected " + kinds, 44},
      {env(R"({"kind":"Ack"})"), "missing field `type`", 45},
      {env(R"({"type":4})"), "invalid type: integer `4`, expected variant identifier", 40},
      {env(R"({"type":null})"), "invalid type: null, expected variant identifier", 43},
      {env(R"({"type":"Ack","type":"Ack"})"), "duplicate field `type`", 51},
      {env("[]"), "missing field `type`", 33},
      {env("7"), "invalid type: integer `7`, expected internally tagged enum IpcResponse", 32},
      {env(R"(["Pong",1])"), "invalid length 1, expected 0 elements in sequence", 0},
      {deep, "recursion limit exceeded", 175},
      // The kinds' members.
      {env(R"({"type":"LoggedIn"})"), "missing field `display_name`", 0},
      {env(R"({"type":"LoggedIn","display_name":null})"), "invalid type: null, expected a string",
       0},
      {env(R"({"type":"LoggedIn","display_name":5,"display_name":"a"})"),
       "invalid type: integer `5`, expected a string", 0},
      {env(R"({"type":"LoggedIn","display_name":"a","display_name":"b"})"),
       "duplicate field `display_name`", 0},
      {env(R"(["LoggedIn"])"),
       "invalid length 0, expected struct variant IpcResponse::LoggedIn with 1 element", 0},
      {env(R"(["LoggedIn","a","b"])"), "invalid length 2, expected 1 element in sequence", 0},
      {env(R"(["OdooConfig","u"])"),
       "invalid length 1, expected struct variant IpcResponse::OdooConfig with 2 elements", 0},
      {env(R"({"type":"Error","Message":"m"})"), "missing field `message`", 0},
      {env(R"({"type":"Projects"})"), "missing field `projects`", 0},
      {env(R"({"type":"Projects","projects":{}})"), "invalid type: map, expected a sequence", 0},
      {env(R"({"type":"Projects","projects":[{"id":1,"name":"P"}]})"), "missing field `tasks`", 0},
      {env(R"({"type":"Projects","projects":["P"]})"),
       "invalid type: string \"P\", expected struct ProjectSummary", 0},
      {env(R"({"type":"Projects","projects":[[1,"P",[[2]]]]})"),
       "invalid length 1, expected struct TaskSummary with 2 elements", 0},
      {env(R"({"type":"Projects","projects":[[9223372036854775808,"P",[]]]})"),
       "invalid value: integer `9223372036854775808`, expected i64", 0},
      {env(R"({"type":"Projects","projects":[[7.0,"P",[]]]})"),
       "invalid type: floating point `7.0`, expected i64", 0},
      {env(R"({"type":"ActiveProjectInfo","active":{"task_id":1}})"), "missing field `project_id`",
       0},
      {env(R"({"type":"ActiveProjectInfo","active":[1]})"),
       "invalid length 1, expected struct ActiveProject with 2 elements", 0},
      // The health report.
      {env(health(R"(,"pending_sync_entries":1)")), "duplicate field `pending_sync_entries`", 0},
      {env(R"({"type":"Health","as_of":"2026-03-02T08:15:00Z"})"), "missing field `timer`", 0},
      {env(R"({"type":"Health","screenshot_count":-1})"),
       "invalid value: integer `-1`, expected u64", 0},
      {env(R"({"type":"Health","screenshot_count":2.5})"),
       "invalid type: floating point `2.5`, expected u64", 0},
      {env(R"(["Health","2026-03-02T08:15:00Z",[["stopped"],[0,0],"2026-03-02T08:15:00Z"],)"
           R"([["stopped"],"2026-03-02T08:15:00Z"],0,0,null])"),
       "invalid length 6, expected struct HealthReport with 7 elements", 0},
      {env(R"(["Health","2026-03-02T08:15:00Z",[["stopped"],[0,0],"2026-03-02T08:15:00Z"],)"
           R"([["stopped"],"2026-03-02T08:15:00Z"],0,0,null,0,1])"),
       "invalid length 8, expected 7 elements in sequence", 0},
      // States.
      {env(timer_state(R"({"status":"Running"})")),
       "unknown variant `Running`, expected one of `stopped`, `running`, `paused`", 0},
      {env(timer_state(R"({"status":3})")),
       "invalid value: integer `3`, expected variant index 0 <= i < 3", 0},
      {env(timer_state(R"({"status":null})")), "invalid type: null, expected variant identifier",
       0},
      {env(timer_state(R"({"status":"paused","status":"paused"})")), "duplicate field `status`", 0},
      {env(timer_state(R"({"accumulated":{"secs":0,"nanos":0}})")), "missing field `status`", 0},
      {env(timer_state(R"({"status":"paused","accumulated":{"secs":0,"nanos":0}})")),
       "missing field `time_entry_id`", 0},
      {env(timer_state(R"(["stopped",1])")), "invalid length 1, expected 0 elements in sequence",
       0},
      {env(timer_state(R"(["running","0190c3a2-7b1c-7def-8a12-3456789abcde"])")),
       "invalid length 1, expected struct variant TimerState::Running with 3 elements", 0},
      {env(timer_state(R"("stopped")")),
       "invalid type: string \"stopped\", expected internally tagged enum TimerState", 0},
      {env(R"({"type":"DeviceLinkStatus","status":{"status":"pending"}})"),
       "unknown variant `pending`, expected one of `Idle`, `Pending`, `Approved`, `Denied`, "
       "`Failed`",
       0},
      {env(R"({"type":"DeviceLinkStatus","status":{"status":"Approved"}})"),
       "missing field `display_name`", 0},
      {env(R"({"type":"DeviceLinkStatus","status":{"status":"Failed","message":null}})"),
       "invalid type: null, expected a string", 0},
      // Durations, timestamps and ids.
      {env(paused_for(R"({"secs":1,"nanos":0,"millis":0})")),
       "unknown field `millis`, expected `secs` or `nanos`", 0},
      {env(paused_for(R"({"secs":1})")), "missing field `nanos`", 0},
      {env(paused_for(R"({"secs":-1,"nanos":0})")), "invalid value: integer `-1`, expected u64", 0},
      {env(paused_for(R"({"secs":1,"nanos":4294967296})")),
       "invalid value: integer `4294967296`, expected u32", 0},
      {env(paused_for("[1,2,3]")), "invalid length 3, expected 2 elements in sequence", 0},
      {env(paused_for("[1]")), "invalid length 1, expected struct Duration", 0},
      {env(paused_for(R"({"secs":18446744073709551615,"nanos":1000000000})")),
       "overflow deserializing Duration", 0},
      {as_of(R"("2026-03-02T08:15:00")"), "premature end of input", 0},
      {as_of(R"("2026-02-30T08:15:00Z")"), "input is out of range", 0},
      {as_of(R"("2026-03-02T08:15:00+24:00")"), "input is out of range", 0},
      {as_of(R"("2026-03-02T08:15:00Zx")"), "trailing input", 0},
      {as_of(R"("2026-03-02X08:15:00Z")"), "input contains invalid characters", 0},
      {as_of("5"), "invalid type: integer `5`, expected an RFC 3339 formatted date and time string",
       0},
      {env(timer_state(R"({"status":"paused","time_entry_id":"","accumulated":[0,0]})")),
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 0", 0},
      {env(timer_state(R"({"status":"paused","time_entry_id":7,"accumulated":[0,0]})")),
       "invalid type: integer `7`, expected a formatted UUID string", 0},
  };
  for (const auto& c : cases) {
    const std::size_t column = c.column == 0 ? c.body.size() : c.column;
    auto got = ResponseEnvelope::read_json(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().message(), c.message + " at line 1 column " + std::to_string(column))
        << c.body;
  }
  // One level less than the limit is read.
  EXPECT_TRUE(ResponseEnvelope::read_json(
      env(R"({"type":"Ack","x":)" + std::string(125, '[') + std::string(125, ']') + "}")));
  // Lines count from 1, columns in bytes from the line's start.
  EXPECT_EQ(ResponseEnvelope::read_json("{\n\"id\":1,\n  \"version\":x").error().message(),
            "expected value at line 3 column 13");
}

TEST(DesktopRequestWriting, WritesTheEnvelopeCompactWithEveryMember) {
  using R = IpcRequest;
  const std::pair<RequestEnvelope, std::string_view> cases[] = {
      {{1, 1, R::Ping{}}, R"({"id":1,"version":1,"request":{"type":"Ping"}})"},
      {{7, 1, R::StartTimer{}},
       R"({"id":7,"version":1,"request":{"type":"StartTimer","note":null}})"},
      {{8, 1, R::StartTimer{"say \"hi\"\nZürich"}},
       R"({"id":8,"version":1,"request":{"type":"StartTimer","note":"say \"hi\"\nZürich"}})"},
      {{9, 1, R::SetActiveProject{12, std::nullopt}},
       R"({"id":9,"version":1,"request":{"type":"SetActiveProject","project_id":12,"task_id":null}})"},
  };
  for (const auto& [envelope, text] : cases) {
    std::string out;
    envelope.write_json(out);
    EXPECT_EQ(out, text);
  }
}

std::string page(const json::Value& v) {
  return json::to_text(v);
}

TEST(PageValues, SortMembersWriteEveryOptionalAndRewriteInstantsInUtc) {
  HealthReport r;
  r.as_of = at("2026-03-02T10:15:00.120+02:00");
  r.timer.state =
      tq_core::TimerState::Running{*tq_core::TimeEntryId::parse(kEntryText),
                                   at("2026-03-02T08:00:00.000001Z"), tq_core::WallDuration(90, 5)};
  r.timer.elapsed = tq_core::WallDuration(990, 0);
  r.timer.as_of = at("2026-03-02T08:15:00.000000001Z");
  r.tracking = {tq_core::TrackingState::Active{at("2016-12-31T23:59:60Z")},
                at("2026-03-02T08:15:00Z")};
  r.pending_sync_entries = 3;
  r.screenshot_count = 4;
  r.recorded_today_seconds = 5;
  EXPECT_EQ(
      page(r.to_json_value()),
      R"({"as_of":"2026-03-02T08:15:00.120Z","pending_idle_decision":null,"pending_sync_entries":3,)"
      R"("recorded_today_seconds":5,"screenshot_count":4,"timer":{"as_of":"2026-03-02T08:15:00.000000001Z",)"
      R"("elapsed":{"nanos":0,"secs":990},"state":{"accumulated":{"nanos":5,"secs":90},)"
      R"("started_at":"2026-03-02T08:00:00.000001Z","status":"running",)"
      R"("time_entry_id":"0190c3a2-7b1c-7def-8a12-3456789abcde"}},"tracking":{"as_of":"2026-03-02T08:15:00Z",)"
      R"("state":{"started_at":"2016-12-31T23:59:60Z","status":"active"}}})");

  r.timer.state = tq_core::TimerState::Paused{*tq_core::TimeEntryId::parse(kEntryText),
                                              tq_core::WallDuration(1, 0)};
  r.tracking.state = tq_core::TrackingState();
  r.pending_idle_decision = tq_core::WallDuration(600, 0);
  const json::Value v = r.to_json_value();
  EXPECT_EQ(page(*v.find("timer")->find("state")),
            R"({"accumulated":{"nanos":0,"secs":1},"status":"paused",)"
            R"("time_entry_id":"0190c3a2-7b1c-7def-8a12-3456789abcde"})");
  EXPECT_EQ(page(*v.find("tracking")->find("state")), R"({"status":"stopped"})");
  EXPECT_EQ(page(*v.find("pending_idle_decision")), R"({"nanos":0,"secs":600})");
  r.timer.state = tq_core::TimerState();
  EXPECT_EQ(page(*r.to_json_value().find("timer")->find("state")), R"({"status":"stopped"})");

  EXPECT_EQ(
      page(ProjectSummary::list_to_json_value({{7, "P", {{8, "T"}, {-9, "U"}}}, {1, "", {}}})),
      R"([{"id":7,"name":"P","tasks":[{"id":8,"name":"T"},{"id":-9,"name":"U"}]},)"
      R"({"id":1,"name":"","tasks":[]}])");
  EXPECT_EQ(page(ProjectSummary::list_to_json_value({})), "[]");
  EXPECT_EQ(page(ActiveProject::to_json_value(ActiveProject{7, std::nullopt})),
            R"({"project_id":7,"task_id":null})");
  EXPECT_EQ(page(ActiveProject::to_json_value(ActiveProject{7, 8})),
            R"({"project_id":7,"task_id":8})");
  EXPECT_EQ(page(ActiveProject::to_json_value(std::nullopt)), "null");

  const std::pair<DeviceLinkStatus, std::string_view> statuses[] = {
      {DeviceLinkStatus::Idle{}, R"({"status":"Idle"})"},
      {DeviceLinkStatus::Pending{}, R"({"status":"Pending"})"},
      {DeviceLinkStatus::Approved{"Ann"}, R"({"display_name":"Ann","status":"Approved"})"},
      {DeviceLinkStatus::Denied{}, R"({"status":"Denied"})"},
      {DeviceLinkStatus::Failed{"no"}, R"({"message":"no","status":"Failed"})"},
  };
  for (const auto& [status, text] : statuses) EXPECT_EQ(page(status.to_json_value()), text);
}

TEST(ReplyDebugRendering, ShowsRecordsAndTimesAndNeverTheApiKey) {
  using R = IpcResponse;
  HealthReport stopped;
  stopped.as_of = at("2026-12-15T02:45:51.123Z");
  stopped.timer = tq_core::TimerSnapshot::of(tq_core::TimerState(), stopped.as_of);
  stopped.tracking = {tq_core::TrackingState(), stopped.as_of};
  const std::pair<IpcResponse, std::string_view> cases[] = {
      {R::Pong{}, "Pong"},
      {R::Error{"no user is currently logged in"},
       R"(Error { message: "no user is currently logged in" })"},
      {R::ActiveProjectInfo{ActiveProject{7, std::nullopt}},
       "ActiveProjectInfo { active: Some(ActiveProject { project_id: 7, task_id: None }) }"},
      {stopped,
       "Health(HealthReport { as_of: Timestamp(2026-12-15T02:45:51.123Z), timer: TimerSnapshot { "
       "state: Stopped, elapsed: WallDuration(0ns), as_of: Timestamp(2026-12-15T02:45:51.123Z) }, "
       "tracking: TrackingSnapshot { state: Stopped, as_of: Timestamp(2026-12-15T02:45:51.123Z) "
       "}, pending_sync_entries: 0, screenshot_count: 0, pending_idle_decision: None, "
       "recorded_today_seconds: 0 })"},
  };
  for (const auto& [response, text] : cases) EXPECT_EQ(response.fmt_debug(), text);

  // Durations in the largest unit that keeps an integer part, trailing zeros dropped.
  const std::pair<tq_core::WallDuration, std::string_view> spans[] = {
      {{1, 500'000'000}, "WallDuration(1.5s)"}, {{0, 250'000'000}, "WallDuration(250ms)"},
      {{0, 1'500}, "WallDuration(1.5\u00b5s)"}, {{0, 7}, "WallDuration(7ns)"},
      {{61, 1}, "WallDuration(61.000000001s)"}, {{0, 1'000'001}, "WallDuration(1.000001ms)"},
  };
  for (const auto& [span, text] : spans) {
    HealthReport r = stopped;
    r.pending_idle_decision = span;
    const std::string shown = IpcResponse(r).fmt_debug();
    EXPECT_NE(shown.find(std::string("pending_idle_decision: Some(").append(text).append(")")),
              std::string::npos)
        << shown;
  }

  const std::string key = "sk-live-4f1c2a9e";
  const std::string shown = IpcResponse(R::OdooConfig{"https://odoo.example", key}).fmt_debug();
  EXPECT_EQ(shown.find(key), std::string::npos);
  EXPECT_EQ(shown,
            R"(OdooConfig { base_url: Some("https://odoo.example"), api_key: Some(<redacted>) })");
}

}  // namespace
}  // namespace tq_ipc
