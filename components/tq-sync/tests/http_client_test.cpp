#include "tq_sync/http_client.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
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
using Reply = std::expected<HttpResponse, HttpError>;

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

// Waits until `done` holds; every wait in these tests ends because something happened.
template <typename F>
void wait_for(F done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

struct HttpClientTest : ::testing::Test {
  asio::thread_pool pool{2};
  FakeOdooServer server;

  HttpClient client(HttpClientOptions options = {}) {
    return HttpClient(pool.get_executor(), std::move(options));
  }
  std::string config_url() const { return server.base_url() + "/api/v1/config"; }
};

TEST_F(HttpClientTest, SendsHeadersAndBodyAndReusesOneConnection) {
  auto http = client();
  auto token = run(http.send(
      post_json(server.base_url() + "/api/v1/auth/token", R"({"api_key":"test-api-key"})")));
  ASSERT_TRUE(token) << token.error().text;
  EXPECT_EQ(token->status, 200);
  const std::string issued = server.issued_tokens().at(0);
  for (int i = 0; i < 3; ++i) {
    auto reply = run(http.send(get(config_url(), issued)));
    ASSERT_TRUE(reply) << reply.error().text;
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
  auto reply = run(http.send(get(config_url())));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->body, "moved");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, SpeaksOnlyHttpAndHttps) {
  auto http = client();
  for (std::string url : {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/config",
                          std::string("file:///etc/hostname"), std::string("not a url")}) {
    auto reply = run(http.send(get(url)));
    ASSERT_FALSE(reply) << url;
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Other) << reply.error().text;
  }
  EXPECT_TRUE(server.requests().empty());
}

// A server that cannot be reached, or that takes a request and never answers, fails the exchange
// as a connection failure. A time-out can strike while connecting or after sending, depending on
// how fast the machine is, so only its text is fixed.
TEST_F(HttpClientTest, ConnectionFailuresAreToldApart) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string url;
    std::optional<HttpError::Kind> kind;  // none: either connection kind
    const char* text;
  } cases[] = {
      {"refused", [&] { server.go_away(); }, config_url(), HttpError::Kind::Unreachable,
       "Couldn't connect to server"},
      {"name not resolved", [] {}, "http://tolvenar-orlune.invalid/api/v1/config",
       HttpError::Kind::Unreachable, "tolvenar-orlune.invalid"},
      {"accepted, never answered", [&] { server.hang(); }, config_url(), std::nullopt, "timed out"},
      {"request read, never answered",
       [&] {
         server.come_back();
         server.set(Endpoint::Config, Behaviour{.silent = true});
       },
       config_url(), std::nullopt, "timed out"},
  };
  auto http = client({.limits = {.connect_timeout = std::chrono::milliseconds(2000),
                                 .request_timeout = std::chrono::milliseconds(700)}});
  for (const auto& c : cases) {
    c.arrange();
    auto reply = run(http.send(get(c.url)));
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().connection_failed()) << c.name << ": " << reply.error().text;
    if (c.kind) {
      EXPECT_EQ(reply.error().kind, *c.kind) << c.name << ": " << reply.error().text;
    }
    EXPECT_NE(reply.error().text.find(c.text), std::string::npos)
        << c.name << ": " << reply.error().text;
  }
}

TEST_F(HttpClientTest, ReplyBodiesAreCappedAndNotReadPastTheCap) {
  const HttpLimits limits{.max_body_bytes = 100'000, .max_error_body_bytes = 1'000};
  const struct {
    int status;
    std::uint64_t bytes;
    const char* failure;  // none: the body arrives whole
  } cases[] = {
      {200, 100'000, nullptr},
      {200, 100'001, "the body of the HTTP 200 reply is larger than 100000 bytes"},
      {500, 1'000, nullptr},
      {500, 1'001, "the body of the HTTP 500 reply is larger than 1000 bytes"},
      {404, 2'000'000, "the body of the HTTP 404 reply is larger than 1000 bytes"},
  };
  auto http = client({.limits = limits});
  for (const auto& c : cases) {
    server.set(Endpoint::Config, Behaviour{.status = c.status, .flood_bytes = c.bytes});
    auto reply = run(http.send(get(config_url())));
    if (!c.failure) {
      ASSERT_TRUE(reply) << c.bytes << ": " << reply.error().text;
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->body.size(), c.bytes);
      continue;
    }
    ASSERT_FALSE(reply) << c.bytes;
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Other);
    EXPECT_EQ(reply.error().text, "error reading a response body from url (" + config_url() +
                                      "): " + c.failure + "; the rest was not read");
  }

  // The agent's own limit, against a server that would send 64 MiB: the transfer stops soon after
  // the limit instead of reading the rest.
  server.set(Endpoint::Config, Behaviour{.status = 200, .flood_bytes = 64ull << 20});
  const auto flooded_before = server.flooded_bytes();
  auto agent_http = client();
  auto reply = run(agent_http.send(get(config_url())));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().text.find("larger than 16777216 bytes"), std::string::npos)
      << reply.error().text;
  server.go_away();  // the server's writes have ended
  EXPECT_LT(server.flooded_bytes() - flooded_before, 32ull << 20);
}

// No thread waits on a socket: with a single thread driving the client, exchanges that hang do
// not hold up one that gets its answer.
TEST_F(HttpClientTest, HangingExchangesDoNotHoldUpOthers) {
  asio::thread_pool one_thread(1);
  FakeOdooServer silent;
  silent.set(Endpoint::Config, Behaviour{.silent = true});
  HttpClient http(one_thread.get_executor());

  asio::io_context io;
  constexpr int kHanging = 25;
  std::atomic<int> hanging_done{0};
  for (int i = 0; i < kHanging; ++i)
    asio::co_spawn(io, http.send(get(silent.base_url() + "/api/v1/config")),
                   [&](std::exception_ptr, Reply) { ++hanging_done; });
  std::promise<Reply> answered;
  asio::co_spawn(io, http.send(post_json(server.base_url() + "/api/v1/devices/register", "{}")),
                 [&](std::exception_ptr, Reply r) { answered.set_value(std::move(r)); });
  std::thread runner([&] { io.run(); });

  const Reply reply = answered.get_future().get();
  EXPECT_EQ(hanging_done.load(), 0) << "the answer came after a hanging exchange had ended";
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);

  http.shutdown();
  runner.join();
  EXPECT_EQ(hanging_done.load(), kHanging);
}

TEST_F(HttpClientTest, ShutdownAbandonsTransfersInFlightAndRefusesNewOnes) {
  server.set(Endpoint::Config, Behaviour{.silent = true});
  auto http = client();  // the default limits: only the shutdown can end this exchange soon
  auto pending = std::async(std::launch::async, [&] { return run(http.send(get(config_url()))); });
  wait_for([&] { return !server.requests().empty(); });
  http.shutdown();
  auto reply = pending.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpError::Kind::ConnectionLost) << "the request had left";
  EXPECT_NE(reply.error().text.find("shut down"), std::string::npos) << reply.error().text;

  auto later = run(http.send(get(config_url())));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, HttpError::Kind::Unreachable) << "nothing was sent";
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, UserInformationNeverAppearsInATextThatCanBeLogged) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://ada:s3cret@odoo.example:8069/api/v1/config",
       "http://odoo.example:8069/api/v1/config"},
      {"https://token@odoo.example", "https://odoo.example"},
      {"https://a:b@c@odoo.example/x?y=u@v", "https://odoo.example/x?y=u@v"},
      {"https://odoo.example/path@at", "https://odoo.example/path@at"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_user_info(c.url), c.shown) << c.url;

  server.go_away();
  auto http = client();
  const std::string url = "http://ada:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/x";
  auto reply = run(http.send(get(url)));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text.find("s3cret"), std::string::npos) << reply.error().text;
  EXPECT_NE(reply.error().text.find("(http://127.0.0.1:" + std::to_string(server.port()) + "/x)"),
            std::string::npos)
      << reply.error().text;
}

TEST(HttpClientTls, VerifiesTheServerAgainstTheTrustAnchors) {
  asio::thread_pool pool(1);
  FakeOdooServer server({.tls = true});
  ASSERT_TRUE(server.base_url().starts_with("https://"));

  HttpClient trusting(pool.get_executor(), {.ca_file = server.ca_file().string()});
  auto reply = run(trusting.send(
      post_json(server.base_url() + "/api/v1/auth/token", R"({"api_key":"test-api-key"})")));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);

  // The system's store does not know the test authority: no exchange happens.
  HttpClient system_store(pool.get_executor());
  auto refused = run(system_store.send(get(server.base_url() + "/api/v1/config")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Other);
  EXPECT_NE(refused.error().text.find("certificate"), std::string::npos) << refused.error().text;
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace tq_sync
