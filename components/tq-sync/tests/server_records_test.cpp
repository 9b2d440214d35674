#include "tq_sync/server_records.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tq_core/json/source.hpp"

namespace tq_sync {
namespace {

// A reply body and either the error text the reader gives (without its position) or, when
// empty, success.
struct Case {
  std::string body;
  std::string error;
};

template <typename R>
void expect_reads(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = tq_core::json::from_text<R>(c.body);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.body << " -> " << r.error().message();
    else if (r)
      ADD_FAILURE() << c.body << " was read, expected: " << c.error;
    else
      EXPECT_EQ(r.error().text(), c.error) << c.body;
  }
}

TEST(ServerRecords, TokenResponse) {
  expect_reads<TokenResponse>({
      {R"({"access_token":"t","expires_in":3600})", ""},
      {R"( {"expires_in":0,"scope":"x","access_token":"t"} )", ""},
      {R"(["t",3600])", ""},
      {R"({"access_token":"t"})", "missing field `expires_in`"},
      {R"({"access_token":"t","expires_in":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"access_token":"t","expires_in":null})", "invalid type: unit value, expected u64"},
      {R"({"access_token":"t","access_token":"u","expires_in":1})",
       "duplicate field `access_token`"},
      {R"({"access_token":5,"expires_in":1})", "invalid type: integer `5`, expected a string"},
      {R"(["t"])", "invalid length 1, expected struct TokenResponse with 2 elements"},
      {R"("t")", "invalid type: string \"t\", expected struct TokenResponse"},
      {R"({"access_token":"t","expires_in":1} x)", "trailing characters"},
  });
  auto token = tq_core::json::from_text<TokenResponse>(R"(["abc",30])");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->access_token, "abc");
  EXPECT_EQ(token->expires_in, 30u);
}

TEST(ServerRecords, EventsResponse) {
  expect_reads<EventsResponse>({
      {R"({"accepted":1,"server_time":"2026-03-01T10:00:00+02:00"})", ""},
      {R"([4294967295,"x"])", ""},
      {R"({"accepted":4294967296,"server_time":"x"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"accepted":-1,"server_time":"x"})", "invalid value: integer `-1`, expected u32"},
      {R"({"accepted":1})", "missing field `server_time`"},
      {R"({"accepted":1,"server_time":null})", "invalid type: unit value, expected a string"},
  });
}

TEST(ServerRecords, ProjectsResponse) {
  expect_reads<ProjectsResponse>({
      {R"({"projects":[]})", ""},
      {R"({"projects":[{"id":-1,"name":"a","tasks":[{"id":2,"name":"t"}]}]})", ""},
      {R"([[[1,"a",[[2,"t"]]]]])", ""},
      {R"({})", "missing field `projects`"},
      {R"({"projects":[{"id":1,"name":"a"}]})", "missing field `tasks`"},
      {R"({"projects":[{"id":9223372036854775808,"name":"a","tasks":[]}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"projects":[{"id":1,"name":"a","tasks":[{"id":2}]}]})", "missing field `name`"},
      {R"({"projects":null})", "invalid type: unit value, expected a sequence"},
      {R"({"projects":["x"]})", "invalid type: string \"x\", expected struct ProjectSummary"},
      {R"({"projects":[[1,"a"]]})",
       "invalid length 2, expected struct ProjectSummary with 3 elements"},
      {R"({"projects":[[1,"a",[[2]]]]})",
       "invalid length 1, expected struct TaskSummary with 2 elements"},
      {R"({"projects":[[1,"a",[5]]]})", "invalid type: integer `5`, expected struct TaskSummary"},
      {R"([])", "invalid length 0, expected struct ProjectsResponse with 1 element"},
      {R"({"projects":[],"projects":[]})", "duplicate field `projects`"},
  });
  auto reply = tq_core::json::from_text<ProjectsResponse>(
      R"({"projects":[{"id":1,"name":"Internal","tasks":[{"id":11,"name":"Meetings"}]},)"
      R"({"id":2,"name":"Web","tasks":[]}]})");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->projects.size(), 2u);
  EXPECT_EQ(reply->projects[0],
            (tq_ipc::ProjectSummary{1, "Internal", {tq_ipc::TaskSummary{11, "Meetings"}}}));
  EXPECT_EQ(reply->projects[1], (tq_ipc::ProjectSummary{2, "Web", {}}));
}

TEST(ServerRecords, TodayResponse) {
  expect_reads<TodayResponse>({
      {R"({"deducted_seconds":60})", "missing field `seconds`"},
      {R"({"seconds":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"seconds":1,"deducted_seconds":null})", "invalid type: unit value, expected u64"},
      {R"([])", "invalid length 0, expected struct TodayResponse with 2 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct TodayResponse"},
  });
  EXPECT_EQ(tq_core::json::from_text<TodayResponse>(R"({"seconds":3600})"),
            (TodayResponse{3600, 0}));
  EXPECT_EQ(tq_core::json::from_text<TodayResponse>(R"({"deducted_seconds":60,"seconds":1})"),
            (TodayResponse{1, 60}));
  EXPECT_EQ(tq_core::json::from_text<TodayResponse>(R"([7,8])"), (TodayResponse{7, 8}));
}

TEST(ServerRecords, DevicePolicy) {
  expect_reads<DevicePolicy>({
      {R"({"screenshot_interval_seconds":null})", "invalid type: unit value, expected u64"},
      {R"({"screenshot_interval_seconds":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"screenshot_interval_seconds":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"(5)", "invalid type: integer `5`, expected struct DevicePolicy"},
  });
  EXPECT_EQ(tq_core::json::from_text<DevicePolicy>("{}"), DevicePolicy{0});
  EXPECT_EQ(tq_core::json::from_text<DevicePolicy>("[]"), DevicePolicy{0});
  EXPECT_EQ(tq_core::json::from_text<DevicePolicy>(R"({"screenshot_interval_seconds":900})"),
            DevicePolicy{900});
}

TEST(ServerRecords, PortalLinkResponse) {
  expect_reads<PortalLinkResponse>({
      {R"({})", "missing field `url`"},
      {R"([])", "invalid length 0, expected struct PortalLinkResponse with 1 element"},
      {R"({"url":"a","url":"b"})", "duplicate field `url`"},
  });
  EXPECT_EQ(tq_core::json::from_text<PortalLinkResponse>(R"({"url":""})"), PortalLinkResponse{""});
}

TEST(ServerRecords, ApiErrorBody) {
  expect_reads<ApiErrorBody>({
      {R"({"error":{"message":"m","code":3},"id":1})", ""},
      {R"({"error":{}})", "missing field `message`"},
      {R"({"error":"m"})", "invalid type: string \"m\", expected struct ApiErrorDetail"},
      {R"({})", "missing field `error`"},
  });
}

}  // namespace
}  // namespace tq_sync
