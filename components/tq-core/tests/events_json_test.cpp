#include "tq_core/events_json.hpp"

#include <gtest/gtest.h>

#include "tq_core/json/source.hpp"

namespace tq_core {
namespace {

constexpr std::string_view kId1 = "0190c3a2-7b1e-7c3d-8e4f-a1b2c3d4e5f6";
constexpr std::string_view kId2 = "0190c3a2-7b1e-7c3d-8e4f-000000000002";
constexpr std::string_view kId3 = "0190c3a2-7b1e-7c3d-8e4f-000000000003";
constexpr std::string_view kAt = "2026-12-15T03:16:18.250Z";

Uuid uuid(std::string_view text) {
  return parse_uuid_text(text).value();
}
Timestamp at() {
  return Timestamp::parse_rfc3339(kAt).value();
}

Observation observation(ObservationPayload payload) {
  return Observation{uuid(kId1), uuid(kId2), DeviceId(uuid(kId3)), at(), std::move(payload)};
}

std::vector<ObservationPayload> every_payload() {
  return {
      ActiveWindow{"firefox", std::nullopt},
      ActiveWindow{"code", "main.cpp \"draft\"\n\\ é"},
      IdleStatus{true, WallDuration(601, 500'000'000)},
      ActivityLevel{255, 3, 15, 18'446'744'073'709'551'615ULL, Engagement::Away, 4'294'967'295U, 1,
                    true},
      Screenshot{"/9j/4AAQSkZJRg==", 1600, 900, true},
      SystemInfo{"Windows", "10 (19045)", "desk-1", 17'179'869'184ULL},
      OtherPayload{"probe", json::Value(json::Object{
                                {"a", json::Value(json::Array{json::Value(-1), json::Value(1.5),
                                                              json::Value(std::uint64_t{7})})},
                                {"b", json::Value(nullptr)}})},
  };
}

std::vector<DomainEvent> every_event() {
  const UserId user(uuid(kId1));
  const SessionId session(uuid(kId2));
  const TimeEntryId entry(uuid(kId3));
  return {
      events::UserLoggedIn{user, session, "odoo"},
      events::UserLoggedOut{user, session, "user_initiated"},
      events::TimerStarted{entry, 12, std::nullopt},
      events::TimerPaused{entry, WallDuration(754, 0)},
      events::TimerResumed{entry},
      events::TimerStopped{entry, WallDuration::max(), INT64_MIN, INT64_MAX},
      events::TrackingStarted{},
      events::TrackingPaused{},
      events::TrackingResumed{},
      events::TrackingStopped{},
      events::CollectorExecuted{uuid(kId2), WallDuration(0, 1), 4'294'967'295U},
      events::CollectorFailed{uuid(kId2), "collector panicked: boom"},
      events::ObservationRecorded{observation(Screenshot{"AAAA", 1, 1, false})},
      events::ScreenshotCaptured{uuid(kId2), "ref"},
      events::SyncRequested{"manual"},
      events::SyncCompleted{0},
      events::SyncFailed{"all 3 entries offered failed delivery", true},
      events::ConfigurationChanged{"odoo.base_url", "file"},
      events::IncidentCreated{"disk", Severity::Critical, "full"},
  };
}

EventEnvelope envelope(DomainEvent event) {
  return EventEnvelope{uuid(kId1), uuid(kId2), DeviceId(uuid(kId3)), at(), 1, std::move(event)};
}

// The envelope text around an event text, members in the written order.
std::string envelope_text(std::string_view event) {
  return std::string(R"({"event_id":")") + std::string(kId1) + R"(","correlation_id":")" +
         std::string(kId2) + R"(","device_id":")" + std::string(kId3) + R"(","occurred_at":")" +
         std::string(kAt) + R"(","schema_version":1,"event":)" + std::string(event) + "}";
}

TEST(EventJson, EveryKindRoundTripsToTheSameValueAndBytes) {
  std::vector<DomainEvent> all = every_event();
  for (auto& p : every_payload()) all.push_back(events::ObservationRecorded{observation(p)});
  ASSERT_EQ(all.size(), kEventKindCount + 7);
  for (const auto& event : all) {
    const EventEnvelope env = envelope(event);
    const std::string bytes = env.to_json_bytes();
    auto back = EventEnvelope::from_json_bytes(bytes);
    ASSERT_TRUE(back.has_value()) << bytes << "\n" << back.error().message();
    EXPECT_EQ(*back, env) << bytes;
    EXPECT_EQ(back->to_json_bytes(), bytes);
  }
  for (const auto& payload : every_payload()) {
    const std::string text = payload_to_json(payload);
    auto back = payload_from_json(text);
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().message();
    EXPECT_EQ(*back, payload) << text;
    EXPECT_EQ(payload_to_json(*back), text);
  }
}

TEST(EventJson, WritesTheGoldenBytes) {
  const std::string head = std::string(R"({"event_id":")") + std::string(kId1) +
                           R"(","correlation_id":")" + std::string(kId2) + R"(","device_id":")" +
                           std::string(kId3) + R"(","occurred_at":"2026-12-15T03:16:18.250Z",)" +
                           R"("schema_version":1,"event":)";
  EXPECT_EQ(
      envelope(events::TimerPaused{TimeEntryId(uuid(kId3)), WallDuration(754, 0)}).to_json_bytes(),
      head + R"({"type":"TimerPaused","time_entry_id":")" + std::string(kId3) +
          R"(","elapsed":{"secs":754,"nanos":0}}})");
  EXPECT_EQ(
      envelope(events::TimerStarted{TimeEntryId(uuid(kId3)), std::nullopt, -4}).to_json_bytes(),
      head + R"({"type":"TimerStarted","time_entry_id":")" + std::string(kId3) +
          R"(","project_id":null,"task_id":-4}})");
  EXPECT_EQ(envelope(events::TrackingStarted{}).to_json_bytes(),
            head + R"({"type":"TrackingStarted"}})");
  EXPECT_EQ(
      envelope(events::ObservationRecorded{observation(ActiveWindow{"a\tb/c", std::nullopt})})
          .to_json_bytes(),
      head + R"({"type":"ObservationRecorded","observation":{"id":")" + std::string(kId1) +
          R"(","collector_id":")" + std::string(kId2) + R"(","device_id":")" + std::string(kId3) +
          R"(","occurred_at":"2026-12-15T03:16:18.250Z","payload":{"type":"active_window","application":"a\tb/c","window_title":null}}}})");
  EXPECT_EQ(
      envelope(events::IncidentCreated{"c", Severity::Warning, "d"}).to_json_bytes(),
      head +
          R"({"type":"IncidentCreated","category":"c","severity":"warning","description":"d"}})");
  EXPECT_EQ(
      payload_to_json(ActivityLevel{20, 3, 15, 12, Engagement::Active, 2, 1, false}),
      R"({"type":"activity_level","score_percent":20,"active_samples":3,"total_samples":15,"mouse_distance_px":12,"engagement":"active","longest_gap_secs":2,"input_bursts":1,"synthetic_input_suspected":false})");
}

TEST(EventJson, TolerantFormsReadToTheSameEnvelope) {
  const std::string id1(kId1), id2(kId2), id3(kId3), when(kAt);
  const EventEnvelope want = envelope(events::ObservationRecorded{
      observation(ActivityLevel{5, 1, 15, 9, Engagement::Away, 200, 1, false})});
  const std::string canonical = want.to_json_bytes();
  const std::string obs_members = R"("id":")" + id1 + R"(","collector_id":")" + id2 +
                                  R"(","device_id":")" + id3 + R"(","occurred_at":")" + when +
                                  R"(")";
  const std::string level_members =
      R"("score_percent":5,"active_samples":1,"total_samples":15,"mouse_distance_px":9,)"
      R"("longest_gap_secs":200,"input_bursts":1,"synthetic_input_suspected":false)";
  const std::vector<std::string> texts = {
      canonical,
      // Envelope members reordered, unknown members anywhere, white space around.
      " {\"event\":{\"observation\":{\"payload\":{" + level_members +
          R"(,"engagement":"away","type":"activity_level","x":[1,{"y":null}]},)" + obs_members +
          R"(,"extra":true},"note":"n","type":"ObservationRecorded"},"schema_version":1,)" +
          R"("occurred_at":"2026-12-15T04:16:18.25+01:00","device_id":")" + id3 +
          R"(","trace":{"a":[]},"correlation_id":")" + id2 + R"(","event_id":")" + id1 + "\"}\n\t",
      // The positional forms at every level, and the single-member map form of the engagement.
      "[\"" + id1 + "\",\"" + id2 + "\",\"" + id3 + "\",\"" + when +
          R"(",1,["ObservationRecorded",[")" + id1 + "\",\"" + id2 + "\",\"" + id3 + "\",\"" +
          when + R"(",["activity_level",5,1,15,9,{"away":null},200,1,false]]]])",
      // The payload tag as its index inside an event, and the engagement as a map holding {}.
      envelope_text(R"({"type":"ObservationRecorded","observation":{)" + obs_members +
                    R"(,"payload":{"type":2,"engagement":{"away":{}},)" + level_members + "}}}"),
  };
  for (const auto& text : texts) {
    auto got = EventEnvelope::from_json_bytes(text);
    ASSERT_TRUE(got.has_value()) << text << "\n" << got.error().message();
    EXPECT_EQ(*got, want) << text;
    EXPECT_EQ(got->to_json_bytes(), canonical);
  }

  struct Case {
    std::string event;
    DomainEvent want;
  };
  const TimeEntryId entry(uuid(kId3));
  const Case cases[] = {
      {R"({"time_entry_id":")" + id3 + R"(","type":"TimerStarted"})",
       events::TimerStarted{entry, std::nullopt, std::nullopt}},
      {R"(["TimerStarted",")" + id3 + R"(",null,7])", events::TimerStarted{entry, std::nullopt, 7}},
      {R"({"type":"TimerPaused","time_entry_id":")" + id3 +
           R"(","elapsed":{"nanos":1000000000,"secs":1}})",
       events::TimerPaused{entry, WallDuration(2, 0)}},
      {R"({"type":"TrackingPaused","note":"ignored"})", events::TrackingPaused{}},
      {R"(["TrackingStopped"])", events::TrackingStopped{}},
      {R"({"type":"IncidentCreated","category":"c","description":"d","severity":{"critical":null}})",
       events::IncidentCreated{"c", Severity::Critical, "d"}},
      {R"({"type":"SyncCompleted","records_sent":4294967295})", events::SyncCompleted{4294967295U}},
  };
  for (const auto& c : cases) {
    auto got = EventEnvelope::from_json_bytes(envelope_text(c.event));
    ASSERT_TRUE(got.has_value()) << c.event << "\n" << got.error().message();
    EXPECT_EQ(got->event, c.want) << c.event;
  }
  // A schema version other than 1 is read and kept; nothing compares it.
  std::string v2 = canonical;
  v2.replace(v2.find("\"schema_version\":1"), 18, "\"schema_version\":2");
  EXPECT_EQ(EventEnvelope::from_json_bytes(v2).value().schema_version, 2);
}

TEST(EventJson, OtherDataIsHeldAsMapsWithExactNumberClasses) {
  auto got = payload_from_json(
      R"({"kind":"k","data":{"b":1,"a":[-1,1.5,5.0,18446744073709551615,{"d":null,"c":true}],"b":2},"type":"other"})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const auto& data = std::get<OtherPayload>(*got).data;
  const auto& a = *data.find("a")->as_array();
  EXPECT_NE(a[0].as_signed(), nullptr);
  EXPECT_NE(a[2].as_double(), nullptr);
  EXPECT_NE(a[3].as_unsigned(), nullptr);
  EXPECT_EQ(
      payload_to_json(*got),
      R"({"type":"other","kind":"k","data":{"a":[-1,1.5,5.0,18446744073709551615,{"c":true,"d":null}],"b":2}})");
  EXPECT_EQ(
      payload_to_json(payload_from_json(R"({"type":"other","kind":"k","data":null})").value()),
      R"({"type":"other","kind":"k","data":null})");
}

// Messages of faults found while scanning carry the position of the offending token; faults in
// an event's members are found once the event object is closed and take the position the
// envelope reader has reached by then (past the envelope's closing brace when the event is the
// last member). A stored payload read alone reports its members' faults without a position.
TEST(EventJson, RefusesMalformedInputWithTheExactTexts) {
  const std::string id3(kId3);
  const std::string entry = R"("time_entry_id":")" + id3 + "\"";
  const std::string obs = R"("id":")" + std::string(kId1) + R"(","collector_id":")" +
                          std::string(kId2) + R"(","device_id":")" + id3 + R"(","occurred_at":")" +
                          std::string(kAt) + "\"";
  const auto recorded = [&](std::string_view payload) {
    return envelope_text(R"({"type":"ObservationRecorded","observation":{)" + obs +
                         R"(,"payload":)" + std::string(payload) + "}}");
  };
  const auto timer_paused = [&](std::string_view elapsed) {
    return envelope_text(R"({"type":"TimerPaused",)" + entry + R"(,"elapsed":)" +
                         std::string(elapsed) + "}");
  };
  const std::string good = envelope_text(R"({"type":"TrackingStarted"})");
  const std::string names =
      "one of `UserLoggedIn`, `UserLoggedOut`, `TimerStarted`, `TimerPaused`, `TimerResumed`, "
      "`TimerStopped`, `TrackingStarted`, `TrackingPaused`, `TrackingResumed`, "
      "`TrackingStopped`, `CollectorExecuted`, `CollectorFailed`, `ObservationRecorded`, "
      "`ScreenshotCaptured`, `SyncRequested`, `SyncCompleted`, `SyncFailed`, "
      "`ConfigurationChanged`, `IncidentCreated`";
  const std::string tags =
      "one of `active_window`, `idle_status`, `activity_level`, `screenshot`, `system_info`, "
      "`other`";
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };

  constexpr const char* kEnd = "";  // the position is the end of the text
  struct Case {
    std::string text;
    std::string message;
    const char* at;  // the text up to and including the reported character; kEnd for all
  };
  const std::vector<Case> cases = {
      {"\"x\"", "invalid type: string \"x\", expected struct EventEnvelope", kEnd},
      {"[]", "invalid length 0, expected struct EventEnvelope with 6 elements", kEnd},
      {good + " }", "trailing characters", kEnd},
      {"{", "EOF while parsing an object", kEnd},
      {replaced(R"("event_id":")" + std::string(kId1) + "\",", ""), "missing field `event_id`",
       kEnd},
      {replaced("\"schema_version\":1,", "\"schema_version\":1,\"schema_version\":1,"),
       "duplicate field `schema_version`", "\"schema_version\":1,\"schema_version\""},
      {replaced("\"" + std::string(kId1) + "\"", "5"),
       "invalid type: integer `5`, expected a formatted UUID string", "\"event_id\":5"},
      {replaced(std::string(kId1), "nope"),
       "UUID parsing failed: " + parse_uuid_text("nope").error(), "\"nope\""},
      {replaced(kAt, "2026-12-15T03:16:18"),
       Timestamp::parse_rfc3339("2026-12-15T03:16:18").error(), "03:16:18\""},
      {replaced("\"schema_version\":1", "\"schema_version\":65536"),
       "invalid value: integer `65536`, expected u16", "65536"},
      {replaced("\"schema_version\":1", "\"schema_version\":-1"),
       "invalid value: integer `-1`, expected u16", ":-1"},
      {replaced("\"schema_version\":1", "\"schema_version\":1e0"),
       "invalid type: floating point `1.0`, expected u16", "1e0"},
      {envelope_text("5"), "invalid type: integer `5`, expected internally tagged enum DomainEvent",
       "\"event\":5"},
      {envelope_text(R"({"type":"timerpaused"})"),
       "unknown variant `timerpaused`, expected " + names, "\"timerpaused\""},
      {envelope_text(R"({"type":3})"), "invalid type: integer `3`, expected variant identifier",
       "\"type\":3"},
      {envelope_text(R"({"type":"TrackingStarted","type":"TrackingStarted"})"),
       "duplicate field `type`", "\"TrackingStarted\",\"type\""},
      {envelope_text(R"({"note":1})"), "missing field `type`", "{\"note\":1}"},
      {envelope_text(R"([])"), "missing field `type`", "[]"},
      {envelope_text(R"(["TrackingPaused",1])"),
       "invalid length 1, expected 0 elements in sequence", kEnd},
      {envelope_text(R"(["TimerPaused",")" + id3 + "\"]"),
       "invalid length 1, expected struct variant DomainEvent::TimerPaused with 2 elements", kEnd},
      {envelope_text(R"({"type":"TimerResumed",)" + entry + "," + entry + "}"),
       "duplicate field `time_entry_id`", kEnd},
      {envelope_text(R"({"type":"TimerStarted","project_id":1})"), "missing field `time_entry_id`",
       kEnd},
      {envelope_text(R"({"type":"TimerStarted",)" + entry +
                     R"(,"project_id":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64", kEnd},
      {envelope_text(R"({"type":"TimerStarted",)" + entry + R"(,"task_id":1.5})"),
       "invalid type: floating point `1.5`, expected i64", kEnd},
      {envelope_text(R"({"type":"SyncCompleted","records_sent":4294967296})"),
       "invalid value: integer `4294967296`, expected u32", kEnd},
      {envelope_text(R"({"type":"SyncFailed","reason":"r","will_retry":1})"),
       "invalid type: integer `1`, expected a boolean", kEnd},
      {envelope_text(R"({"type":"SyncRequested","trigger":null})"),
       "invalid type: unit value, expected a string", kEnd},
      {envelope_text(
           R"({"type":"IncidentCreated","category":"c","severity":"Warning","description":"d"})"),
       "unknown variant `Warning`, expected one of `info`, `warning`, `critical`", kEnd},
      {envelope_text(R"({"type":"IncidentCreated","category":"c","severity":2,"description":"d"})"),
       "invalid type: integer `2`, expected string or map", kEnd},
      {envelope_text(
           R"({"type":"IncidentCreated","category":"c","severity":{},"description":"d"})"),
       "invalid value: map, expected map with a single key", kEnd},
      {timer_paused(R"({"secs":1,"nanos":0,"millis":5})"),
       "unknown field `millis`, expected `secs` or `nanos`", kEnd},
      {timer_paused(R"({"nanos":1})"), "missing field `secs`", kEnd},
      {timer_paused(R"({"secs":18446744073709551615,"nanos":1000000000})"),
       "overflow deserializing Duration", kEnd},
      {timer_paused(R"({"secs":0,"nanos":4294967296})"),
       "invalid value: integer `4294967296`, expected u32", kEnd},
      {timer_paused("[1]"), "invalid length 1, expected struct Duration", kEnd},
      {timer_paused("[1,2,3]"), "invalid length 3, expected 2 elements in sequence", kEnd},
      {timer_paused("12"), "invalid type: integer `12`, expected struct Duration", kEnd},
      {recorded(R"({"type":"Screenshot"})"), "unknown variant `Screenshot`, expected " + tags,
       kEnd},
      {recorded(R"({"type":6})"), "invalid value: integer `6`, expected variant index 0 <= i < 6",
       kEnd},
      {recorded(R"({"type":"active_window"})"), "missing field `application`", kEnd},
      {recorded(R"(["idle_status"])"),
       "invalid length 0, expected struct variant ObservationPayload::IdleStatus with 2 elements",
       kEnd},
      {recorded(R"({"type":"activity_level","score_percent":256})"),
       "invalid value: integer `256`, expected u8", kEnd},
      {recorded(R"({"type":"activity_level","score_percent":50.0})"),
       "invalid type: floating point `50.0`, expected u8", kEnd},
      {recorded(R"({"type":"screenshot","width":-1})"), "invalid value: integer `-1`, expected u32",
       kEnd},
      {recorded(R"({"type":"activity_level","engagement":"AWAY"})"),
       "unknown variant `AWAY`, expected one of `active`, `passive`, `away`", kEnd},
      {envelope_text(R"({"type":"ObservationRecorded","observation":5})"),
       "invalid type: integer `5`, expected struct Observation", kEnd},
      {envelope_text(R"({"type":"ObservationRecorded","observation":[")" + std::string(kId1) +
                     "\",\"" + std::string(kId2) + "\",\"" + id3 + "\",\"" + std::string(kAt) +
                     R"(",["other","k",null],6]})"),
       "invalid length 6, expected 5 elements in sequence", kEnd},
      // An event that is not the last member: the reader stops in front of the next comma.
      {R"({"event":{"type":"SyncCompleted"}  ,"event_id":1})", "missing field `records_sent`",
       R"({"event":{"type":"SyncCompleted"}  )"},
  };
  EXPECT_GE(cases.size(), 30u);
  for (const auto& c : cases) {
    auto got = EventEnvelope::from_json_bytes(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    const std::string_view upto = c.at == kEnd ? std::string_view(c.text) : c.at;
    const std::size_t end = c.at == kEnd ? c.text.size() : c.text.find(upto) + upto.size();
    ASSERT_NE(end, std::string::npos + upto.size()) << c.at;
    EXPECT_EQ(got.error().message(), c.message + " at line 1 column " + std::to_string(end))
        << c.text;
  }
}

TEST(EventJson, AStoredPayloadPositionsOnlyItsShapeAndTag) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const auto& c : {
           Case{R"({"type":3,"image_base64":"","width":1,"height":1,"blurred":false})",
                "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
           Case{R"("x")",
                "invalid type: string \"x\", expected internally tagged enum ObservationPayload at "
                "line 1 column 3"},
           Case{R"({"is_idle":false})", "missing field `type` at line 1 column 17"},
           Case{R"({"type":"idle_status","is_idle":false})", "missing field `duration_idle`"},
           Case{R"(["idle_status"])",
                "invalid length 0, expected struct variant ObservationPayload::IdleStatus with 2 "
                "elements"},
           Case{R"({"type":"other","kind":"k","data":1} x)",
                "trailing characters at line 1 column 38"},
           Case{R"({"type":"other","kind":"k","data":[1,]})", "trailing comma at line 1 column 38"},
       }) {
    auto got = payload_from_json(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.message) << c.text;
  }
}

TEST(EventJson, NestingOf127LevelsIsReadAnd128Refused) {
  const auto with_member = [](std::size_t depth) {
    std::string text = envelope_text(R"({"type":"TrackingStarted"})");
    text.pop_back();
    return text + ",\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The envelope is the first level.
  EXPECT_TRUE(EventEnvelope::from_json_bytes(with_member(126)).has_value());
  const std::string too_deep = with_member(127);
  auto got = EventEnvelope::from_json_bytes(too_deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "recursion limit exceeded at line 1 column " +
                                       std::to_string(too_deep.find('[') + 127));
}

}  // namespace
}  // namespace tq_core
