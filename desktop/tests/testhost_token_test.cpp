// The test host's routes over a real loopback connection: only a caller that holds this run's
// token reaches the shell or the recorders; the page itself stays readable by anyone.
#include <gtest/gtest.h>

#include <thread>

#include <httplib.h>

#include "support/shell_fixture.hpp"
#include "testhost/routes.hpp"
#include "tq_core/json/record.hpp"

namespace tolvenar_desktop {
namespace {

using testing::ShellFixture;

class TestHostRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = testhost::make_run_token();
    ASSERT_EQ(token_.size(), 64U);
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    testhost::add_routes(server_, f_.shell, f_.app, "http://127.0.0.1:" + std::to_string(port_),
                         token_);
    // Bound means listening: requests wait in the backlog until the loop takes them.
    listener_ = std::thread([this] { server_.listen_after_bind(); });
  }

  void TearDown() override {
    server_.stop();
    if (listener_.joinable()) listener_.join();
  }

  httplib::Client client() { return httplib::Client("127.0.0.1", port_); }

  // A window command leaves a trace in the recorder when, and only when, it reached the shell.
  std::string recorded_window_ops() { return tq_core::json::to_text(*f_.app.recorded().find("window")); }

  ShellFixture f_;
  httplib::Server server_;
  std::string token_;
  int port_ = 0;
  std::thread listener_;
};

TEST_F(TestHostRoutes, InvokeAndRecorderAnswerOnlyWithThisRunsToken) {
  const std::string body = R"({"cmd":"plugin:window|minimize","args":{"label":"main"}})";
  std::string near_miss = token_;
  near_miss.back() = near_miss.back() == '0' ? '1' : '0';
  struct Case {
    std::string_view name;
    httplib::Headers headers;
    std::string path;
  };
  const Case refused[] = {
      {"no token", {}, "/__invoke"},
      {"empty token", {{"Tolvenar-Invoke-Token", ""}}, "/__invoke"},
      {"last digit wrong", {{"Tolvenar-Invoke-Token", near_miss}}, "/__invoke"},
      {"token with more after it", {{"Tolvenar-Invoke-Token", token_ + "0"}}, "/__invoke"},
      {"token's first half", {{"Tolvenar-Invoke-Token", token_.substr(0, 32)}}, "/__invoke"},
      {"token in another header", {{"Authorization", "Bearer " + token_}}, "/__invoke"},
      {"token in the address, not the header", {}, "/__invoke?invoke-token=" + token_},
      {"the page's own origin without the token", {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}},
       "/__invoke"},
  };
  auto http = client();
  for (const auto& c : refused) {
    auto res = http.Post(c.path, c.headers, body, "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 403) << c.name;
    auto recorder = http.Get("/__recorded", c.headers);
    ASSERT_TRUE(recorder) << c.name;
    EXPECT_EQ(recorder->status, 403) << c.name;
  }
  EXPECT_EQ(recorded_window_ops(), "[]");

  const httplib::Headers with_token{{"Tolvenar-Invoke-Token", token_}};
  auto res = http.Post("/__invoke", with_token, body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"ok":true,"value":null})");
  EXPECT_EQ(recorded_window_ops(), R"([{"label":"main","op":"minimize"}])");
  auto recorder = http.Get("/__recorded", with_token);
  ASSERT_TRUE(recorder);
  EXPECT_EQ(recorder->status, 200);

  // The token admits the caller; the origin still decides whether it is the embedded page.
  httplib::Headers elsewhere = with_token;
  elsewhere.emplace("Origin", "http://127.0.0.1:1");
  res = http.Post("/__invoke", elsewhere, body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":false,"error":"Command plugin:window|minimize not allowed by ACL"})");
}

TEST_F(TestHostRoutes, ThePageIsServedWithoutTheToken) {
  auto res = client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->has_header("Content-Security-Policy"));
  EXPECT_EQ(res->body.find(token_), std::string::npos);
}

TEST(TestHostToken, EachRunHasATokenOfItsOwnInTheAddressItPrints) {
  const std::string first = testhost::make_run_token();
  const std::string second = testhost::make_run_token();
  EXPECT_NE(first, second);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(testhost::listening_line(4321, first),
            "listening http://127.0.0.1:4321/#invoke-token=" + first);
}

}  // namespace
}  // namespace tolvenar_desktop
