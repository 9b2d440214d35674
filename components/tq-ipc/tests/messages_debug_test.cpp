// Diagnostic forms of the messages: what the dispatcher's debug log and the desktop's messages
// about unexpected replies show, with secrets masked.
#include <gtest/gtest.h>

#include "tq_ipc/messages.hpp"

namespace tq_ipc {
namespace {

using tq_core::diag::to_debug_string;

TEST(MessageDebugForm, RequestsShowTheirFieldsAndMaskSecrets) {
  using R = IpcRequest;
  const std::pair<IpcRequest, std::string_view> cases[] = {
      {R::Login{"ann", "hunter2"}, R"(Login { identifier: "ann", secret: <redacted> })"},
      {R::StartTimer{}, "StartTimer { note: None }"},
      {R::StartTimer{"say \"hi\"\n"}, R"(StartTimer { note: Some("say \"hi\"\n") })"},
      {R::SetActiveProject{7, std::nullopt},
       "SetActiveProject { project_id: Some(7), task_id: None }"},
      {R::ResolveIdleTime{true}, "ResolveIdleTime { keep: true }"},
      {R::SetOdooConfig{"https://o.example", "k-123"},
       R"(SetOdooConfig { base_url: "https://o.example", api_key: <redacted> })"},
  };
  for (const auto& [request, text] : cases) EXPECT_EQ(to_debug_string(request), text);

  // The marker says nothing about the secret: two secrets render alike.
  EXPECT_EQ(to_debug_string(IpcRequest(R::Login{"ann", "a"})),
            to_debug_string(IpcRequest(R::Login{"ann", "a much longer secret"})));

  // Kinds without fields render as their names alone.
  std::size_t unit_kinds = 0;
  tq_core::json::Value none;
  for (std::string_view name : IpcRequest::kNames) {
    auto request = tq_core::json::from_text<IpcRequest>(
        std::string(R"({"type":")")
            .append(name)
            .append(R"(","keep":true,"identifier":"",)"
                    R"("secret":"","base_url":"","api_key":""})"));
    ASSERT_TRUE(request.has_value()) << name;
    const bool unit =
        std::visit([](const auto& r) { return std::is_empty_v<std::decay_t<decltype(r)>>; },
                   request->variant());
    if (!unit) continue;
    ++unit_kinds;
    EXPECT_EQ(to_debug_string(*request), name);
  }
  EXPECT_EQ(unit_kinds, 18u);

  EXPECT_EQ(to_debug_string(RequestEnvelope{7, 1, R::Ping{}}),
            "RequestEnvelope { id: 7, version: 1, request: Ping }");
}

TEST(MessageDebugForm, RepliesShowTheirRecordsAndMaskTheApiKey) {
  using R = IpcResponse;
  HealthReport report;
  report.as_of = *tq_core::Timestamp::parse_rfc3339("2026-03-02T08:15:00.250Z");
  report.timer = tq_core::TimerSnapshot::of(
      tq_core::TimerState::Paused{
          *tq_core::TimeEntryId::parse("0190c3a2-7b1c-7def-8a12-3456789abcde"),
          tq_core::WallDuration(61, 5)},
      report.as_of);
  report.tracking = {tq_core::TrackingState::Paused{report.as_of}, report.as_of};
  const std::pair<IpcResponse, std::string_view> cases[] = {
      {R::Pong{}, "Pong"},
      {R::OdooConfig{"https://o.example", "k-123"},
       R"(OdooConfig { base_url: Some("https://o.example"), api_key: Some(<redacted>) })"},
      {R::OdooConfig{}, "OdooConfig { base_url: None, api_key: None }"},
      {R::CurrentUser{}, "CurrentUser { display_name: None }"},
      {R::Projects{{{12, "Site", {{-3, "Wiring"}}}}},
       R"(Projects { projects: [ProjectSummary { id: 12, name: "Site", tasks: [TaskSummary { id: -3, name: "Wiring" }] }] })"},
      {R::ActiveProjectInfo{ActiveProject{12, std::nullopt}},
       "ActiveProjectInfo { active: Some(ActiveProject { project_id: 12, task_id: None }) }"},
      {R::DeviceLinkStatus{DeviceLinkStatus::Approved{"Ann"}},
       R"(DeviceLinkStatus { status: Approved { display_name: "Ann" } })"},
      {R::DeviceLinkStatus{DeviceLinkStatus::Pending{}}, "DeviceLinkStatus { status: Pending }"},
      {report,
       "Health(HealthReport { as_of: Timestamp(2026-03-02T08:15:00.250Z), timer: TimerSnapshot "
       "{ state: Paused { time_entry_id: TimeEntryId(0190c3a2-7b1c-7def-8a12-3456789abcde), "
       "accumulated: WallDuration(61.000000005s) }, elapsed: WallDuration(61.000000005s), "
       "as_of: Timestamp(2026-03-02T08:15:00.250Z) }, tracking: TrackingSnapshot { state: Paused "
       "{ started_at: Timestamp(2026-03-02T08:15:00.250Z) }, as_of: "
       "Timestamp(2026-03-02T08:15:00.250Z) }, pending_sync_entries: 0, screenshot_count: 0, "
       "pending_idle_decision: None, recorded_today_seconds: 0 })"},
  };
  for (const auto& [response, text] : cases) EXPECT_EQ(to_debug_string(response), text);
}

}  // namespace
}  // namespace tq_ipc
