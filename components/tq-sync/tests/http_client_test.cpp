#include "tq_sync/http_client.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "tq_core/testing/async.hpp"
#include "tq_fake_odoo/fake_odoo.hpp"

namespace tq_sync {
namespace {

using tq_core::testing::run;
using tq_fake_odoo::Behaviour;
using tq_fake_odoo::Endpoint;
using tq_fake_odoo::FakeOdooServer;

HttpRequest get(std::string url, std::optional<std::string> token = std::nullopt) {
  HttpRequest r;
  r.url = std::move(url);
  r.bearer_token = std::move(token);
  return r;
}

HttpRequest post_json(std::string url, std::string body) {
  HttpRequest r;
  r.method = HttpMethod::Post;
  r.url = std::move(url);
  r.json_body = std::move(body);
  return r;
}

struct HttpClientTest : ::testing::Test {
  asio::thread_pool pool{2};
  FakeOdooServer server;

  HttpClient client(HttpClientOptions options = {}) {
    return HttpClient(pool.get_executor(), std::move(options));
  }
};

TEST_F(HttpClientTest, SendsHeadersAndBodyAndReusesOneConnection) {
  auto http = client();
  auto token = tq_core::testing::run(http.send(
      post_json(server.base_url() + "/api/v1/auth/token", R"({"api_key":"test-api-key"})")));
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->status, 200);
  const std::string issued = server.issued_tokens().at(0);
  for (int i = 0; i < 3; ++i) {
    auto reply =
        tq_core::testing::run(http.send(get(server.base_url() + "/api/v1/config", issued)));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"screenshot_interval_seconds":600})");
  }

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"api_key":"test-api-key"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + issued);
  EXPECT_FALSE(requests[1].header("Content-Type"));
  EXPECT_EQ(server.connection_count(), 1u) << "calls one after another share a connection";
}

TEST_F(HttpClientTest, AnyStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  server.set(Endpoint::Config, Behaviour{.status = 302,
                                         .body = "moved",
                                         .content_type = "text/plain",
                                         .headers = {{"Location", server.base_url() + "/other"}}});
  auto http = client();
  auto reply = tq_core::testing::run(http.send(get(server.base_url() + "/api/v1/config")));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->body, "moved");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, SpeaksOnlyHttpAndHttps) {
  auto http = client();
  for (std::string url : {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/config",
                          std::string("file:///etc/hostname"), std::string("not a url")}) {
    auto reply = tq_core::testing::run(http.send(get(url)));
    EXPECT_FALSE(reply) << url;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, ASilentServerRunsIntoTheTimeLimit) {
  server.set(Endpoint::Config, Behaviour{.silent = true});
  auto http = client({.limits = {.connect_timeout = std::chrono::milliseconds(500),
                                 .request_timeout = std::chrono::milliseconds(700)}});
  auto reply = tq_core::testing::run(http.send(get(server.base_url() + "/api/v1/config")));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("timed out"), std::string::npos) << reply.error();
}

TEST_F(HttpClientTest, ShutdownAbandonsTransfersInFlightAndRefusesNewOnes) {
  server.set(Endpoint::Config, Behaviour{.silent = true});
  auto http = client();  // the default limits: only the shutdown can end this exchange soon
  auto pending = std::async(std::launch::async, [&] {
    return tq_core::testing::run(http.send(get(server.base_url() + "/api/v1/config")));
  });
  while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  http.shutdown();
  auto reply = pending.get();
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("shut down"), std::string::npos) << reply.error();

  auto later = tq_core::testing::run(http.send(get(server.base_url() + "/api/v1/config")));
  ASSERT_FALSE(later);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClientTls, VerifiesTheServerAgainstTheTrustAnchors) {
  asio::thread_pool pool(1);
  FakeOdooServer server({.tls = true});
  ASSERT_TRUE(server.base_url().starts_with("https://"));

  HttpClient trusting(pool.get_executor(), {.ca_file = server.ca_file().string()});
  auto reply = tq_core::testing::run(trusting.send(
      post_json(server.base_url() + "/api/v1/auth/token", R"({"api_key":"test-api-key"})")));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);

  // The system's store does not know the test authority: no exchange happens.
  HttpClient system_store(pool.get_executor());
  auto refused =
      tq_core::testing::run(system_store.send(get(server.base_url() + "/api/v1/config")));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace tq_sync
