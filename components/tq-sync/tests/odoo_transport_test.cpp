#include "tq_sync/odoo_transport.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "tq_core/json/writer.hpp"
#include "tq_core/testing/async.hpp"
#include "tq_core/text.hpp"
#include "tq_fake_odoo/fake_odoo.hpp"
#include "tq_sync/payload.hpp"
#include "tq_sync/server_event.hpp"

namespace tq_sync {
namespace {

using tq_core::testing::run;
using tq_fake_odoo::Behaviour;
using tq_fake_odoo::Endpoint;
using tq_fake_odoo::FakeOdooServer;
namespace ev = tq_core::events;

constexpr std::string_view kUnavailable = "dependency 'odoo sync transport' unavailable: ";

tq_core::EventEnvelope envelope(tq_core::DomainEvent event) {
  tq_core::ManualClock clock(*tq_core::Timestamp::from_unix(1'772'357'400, 250'000'000));
  return tq_core::EventEnvelope::make(std::move(event), tq_core::DeviceId::generate(), clock);
}

SyncPayload payload_of(const tq_core::EventEnvelope& e) {
  return *encode_payload(e, e.device_id, 0, nullptr);
}

SyncPayload raw_payload(std::string content_type, std::vector<std::uint8_t> body) {
  SyncPayload p;
  p.content_type = std::move(content_type);
  p.body = std::move(body);
  return p;
}

std::vector<std::uint8_t> compressed(std::string_view text) {
  return *zstd_compress(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A delivery's outcome with its failure as the DomainError the engine sees.
tq_core::Result<DeliveryReceipt> deliver(OdooHttpTransport& transport, SyncPayload payload) {
  auto receipt = tq_core::testing::run(transport.deliver(std::move(payload)));
  if (!receipt) return std::unexpected(std::move(receipt.error().error));
  return *receipt;
}

struct OdooTest : ::testing::Test {
  asio::thread_pool pool{4};
  FakeOdooServer server;

  std::unique_ptr<OdooHttpTransport> transport_for(std::string base_url,
                                                   HttpClientOptions options = {}) {
    OdooSettings settings{std::move(base_url),
                          server.api_key(),
                          "build-host",
                          "Linux",
                          "0.1.0",
                          *tq_core::DeviceId::parse("0190c3a2-0000-7000-8000-0000000000dd")};
    return std::make_unique<OdooHttpTransport>(
        std::move(settings), std::make_shared<HttpClient>(pool.get_executor(), std::move(options)));
  }
  std::unique_ptr<OdooHttpTransport> transport = transport_for(server.base_url());
};

TEST_F(OdooTest, ReusesATokenUntilThirtySecondsBeforeItExpires) {
  const struct {
    std::uint64_t lifetime;
    std::size_t token_requests;
  } cases[] = {{3600, 1}, {31, 1}, {30, 2}, {0, 2}};
  for (const auto& c : cases) {
    server.clear_requests();
    server.set_token_lifetime(c.lifetime);
    auto fresh = transport_for(server.base_url());
    EXPECT_TRUE(tq_core::testing::run(fresh->health_check()));
    EXPECT_TRUE(tq_core::testing::run(fresh->health_check()));
    EXPECT_EQ(server.requests_to(Endpoint::Token).size(), c.token_requests) << c.lifetime;
  }
  const auto request = server.requests_to(Endpoint::Token).at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, R"({"api_key":"test-api-key"})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_FALSE(request.header("Authorization"));
}

TEST_F(OdooTest, FailedRepliesKeepTheServersWords) {
  const struct {
    int status;
    std::string body;
    std::string content_type;
    std::string reason;
  } cases[] = {
      {401, R"({"error":{"message":"invalid API key"}})", "application/json",
       "HTTP 401: invalid API key"},
      {500, "Internal Server Error", "text/plain", "HTTP 500: Internal Server Error"},
      {500, "", "text/plain", "HTTP 500: "},
      {502, R"({"detail":"upstream"})", "application/json", R"(HTTP 502: {"detail":"upstream"})"},
      {503, "bad \xff byte", "text/plain", "HTTP 503: bad \xEF\xBF\xBD byte"},
      {302, "", "text/plain", "HTTP 302: "},
  };
  for (const auto& c : cases) {
    server.set(Endpoint::Token,
               Behaviour{.status = c.status, .body = c.body, .content_type = c.content_type});
    auto health = tq_core::testing::run(transport->health_check());
    ASSERT_FALSE(health) << c.reason;
    EXPECT_EQ(health.error().to_string(), std::string(kUnavailable) + c.reason);
  }
}

// An error body is read up to 64 KiB; its text, which can grow when invalid bytes are replaced,
// is cut to 64 KiB on a character boundary. A longer body is not read at all.
TEST_F(OdooTest, ErrorBodiesAreReadUpTo64KiB) {
  std::string accented;
  while (accented.size() + 3 <= 65'536) accented += "\xC3\xA9x";  // three bytes a step
  const std::string invalid(65'536, '\xFF');
  const std::string replaced = tq_core::text::to_valid_utf8(invalid);
  const struct {
    std::string body;
    std::string reason;
  } cases[] = {
      {accented, "HTTP 500: " + accented},
      {invalid, "HTTP 500: " + replaced.substr(0, 65'535)},
      {accented + "xyz", "error reading a response body from url (" + server.base_url() +
                             "/api/v1/auth/token): the body of the HTTP 500 reply is larger "
                             "than 65536 bytes; the rest was not read"},
  };
  for (const auto& c : cases) {
    server.set(Endpoint::Token,
               Behaviour{.status = 500, .body = c.body, .content_type = "text/plain"});
    auto health = tq_core::testing::run(transport->health_check());
    ASSERT_FALSE(health);
    EXPECT_EQ(health.error().text(), c.reason) << c.body.size();
  }
}

TEST_F(OdooTest, ATokenThatCouldSmuggleHeadersIsRefused) {
  server.set(Endpoint::Token,
             Behaviour{.body = R"({"access_token":"abc\r\nX-Injected: 1","expires_in":3600})"});
  auto receipt = deliver(*transport, payload_of(envelope(ev::TrackingStarted{})));
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error().kind(), tq_core::DomainError::Kind::DependencyUnavailable);
  EXPECT_TRUE(server.requests_to(Endpoint::Events).empty());
}

TEST_F(OdooTest, EachEventTravelsAloneAsASortedServerEventOnOneConnection) {
  transport->set_active_project(tq_ipc::ActiveProject{7, std::nullopt});
  const tq_core::EventEnvelope envelopes[] = {
      envelope(ev::TimerStarted{tq_core::TimeEntryId::generate(), 12, 34}),
      envelope(ev::TrackingPaused{}),
      envelope(ev::TimerStopped{tq_core::TimeEntryId::generate(), {60, 0}, {}, {}}),
  };
  for (const auto& e : envelopes) {
    auto receipt = deliver(*transport, payload_of(e));
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    EXPECT_EQ(receipt->accepted, 1u);
  }

  const auto token = server.issued_tokens().at(0);
  const auto posted = server.requests_to(Endpoint::Events);
  ASSERT_EQ(posted.size(), 3u);
  for (std::size_t i = 0; i < posted.size(); ++i) {
    auto expected = to_server_event(envelopes[i], tq_ipc::ActiveProject{7, std::nullopt});
    ASSERT_TRUE(expected);
    EXPECT_EQ(posted[i].body,
              R"({"events":[)" +
                  tq_core::json::to_text(*expected, tq_core::json::KeyOrder::Sorted) + "]}");
    EXPECT_EQ(posted[i].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(posted[i].header("Content-Type"), "application/json");
  }
  EXPECT_NE(posted[0].body.find(R"("metadata":{"correlation_id")"), std::string::npos);
  EXPECT_NE(posted[0].body.find(R"("project_id":12,"task_id":34})"), std::string::npos);
  EXPECT_NE(posted[1].body.find(R"(,"project_id":7},)"), std::string::npos);
  EXPECT_NE(posted[0].body.find(R"("event_timestamp":"2026-03-01T09:30:00.250+00:00")"),
            std::string::npos);
  EXPECT_EQ(server.requests_to(Endpoint::Token).size(), 1u);
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(OdooTest, ReceiptTakesTheServerTimeInUtcOrTheEpoch) {
  const struct {
    std::optional<std::string> server_time;
    tq_core::Timestamp expected;
  } cases[] = {
      {"2026-03-01T10:00:00+02:00", *tq_core::Timestamp::from_unix(1'772'352'000, 0)},
      {"whenever", tq_core::Timestamp::unix_epoch()},
  };
  for (const auto& c : cases) {
    server.set_server_time(c.server_time);
    auto receipt = deliver(*transport, payload_of(envelope(ev::TrackingStarted{})));
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    EXPECT_EQ(receipt->server_time, c.expected);
  }
}

TEST_F(OdooTest, UnreadableEventRepliesFailTheDelivery) {
  for (const char* body :
       {R"({"accepted":-1,"server_time":"x"})", R"({"accepted":4294967296,"server_time":"x"})",
        R"({"accepted":1})", R"({"accepted":1,"accepted":1,"server_time":"x"})"}) {
    server.set(Endpoint::Events, Behaviour{.body = body});
    auto receipt = deliver(*transport, payload_of(envelope(ev::TrackingStarted{})));
    ASSERT_FALSE(receipt) << body;
    EXPECT_TRUE(receipt.error().text().starts_with("error decoding response body: ")) << body;
  }
  server.set(Endpoint::Events, Behaviour{.body = R"([3,"2026-03-01T09:00:00Z"])"});
  auto positional = deliver(*transport, payload_of(envelope(ev::TrackingStarted{})));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->accepted, 3u);
}

TEST_F(OdooTest, TrailingSlashesOfTheBaseUrlAreDropped) {
  auto slashed = transport_for(server.base_url() + "///");
  EXPECT_EQ(slashed->url("/api/v1/events"), server.base_url() + "/api/v1/events");
  ASSERT_TRUE(deliver(*slashed, payload_of(envelope(ev::TrackingStarted{}))));
  for (const auto& r : server.requests()) EXPECT_TRUE(r.target.starts_with("/api/v1/")) << r.target;
  EXPECT_EQ(server.requests_to(Endpoint::Events).size(), 1u);
  EXPECT_EQ(transport_for("///")->url("/api/v1/config"), "/api/v1/config");
}

TEST_F(OdooTest, PayloadsItCannotReadAreRefusedBeforeAnyRequest) {
  const auto frame = compressed(envelope(ev::TrackingStarted{}).to_json_bytes());
  const struct {
    SyncPayload payload;
    std::string error;
  } cases[] = {
      {raw_payload("application/zstd+chacha20poly1305", frame),
       "serialization error: OdooHttpTransport cannot decode content_type "
       "application/zstd+chacha20poly1305 -- only unencrypted zstd payloads are supported"},
      {raw_payload("Application/zstd", frame),
       "serialization error: OdooHttpTransport cannot decode content_type Application/zstd -- "
       "only unencrypted zstd payloads are supported"},
      {raw_payload("application/zstd", {frame.begin(), frame.end() - 2}),
       "serialization error: failed to decompress sync payload: incomplete frame"},
      {raw_payload("application/zstd", {}),
       "serialization error: failed to decompress sync payload: incomplete frame"},
      {raw_payload("application/zstd", compressed("5")),
       "serialization error: failed to parse sync payload as an event envelope: "},
      {raw_payload("application/zstd", compressed(R"({"correlation_id":"x"})")),
       "serialization error: failed to parse sync payload as an event envelope: "},
  };
  for (const auto& c : cases) {
    auto receipt = deliver(*transport, c.payload);
    ASSERT_FALSE(receipt) << c.error;
    EXPECT_TRUE(receipt.error().to_string().starts_with(c.error)) << receipt.error().to_string();
  }
  EXPECT_TRUE(server.requests().empty()) << "no token fetched, nothing sent";
}

TEST_F(OdooTest, ARefusedTokenIsDroppedAndTheNextCallFetchesAnother) {
  ASSERT_TRUE(deliver(*transport, payload_of(envelope(ev::TrackingStarted{}))));
  server.revoke_tokens();
  auto refused = deliver(*transport, payload_of(envelope(ev::TrackingStarted{})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "HTTP 401: invalid or expired access token");
  ASSERT_TRUE(deliver(*transport, payload_of(envelope(ev::TrackingStarted{}))));
  EXPECT_EQ(server.requests_to(Endpoint::Token).size(), 2u);

  server.revoke_tokens();
  EXPECT_FALSE(tq_core::testing::run(transport->list_projects()));
  EXPECT_TRUE(tq_core::testing::run(transport->list_projects()));
  EXPECT_EQ(server.requests_to(Endpoint::Token).size(), 3u);
}

TEST_F(OdooTest, WithoutATokenNothingButTheRegistrationIsSent) {
  server.set(Endpoint::Token,
             Behaviour{.status = 503, .body = "down", .content_type = "text/plain"});
  const std::string reason = std::string(kUnavailable) + "HTTP 503: down";
  const auto failure = [](const auto& result) { return result.error().to_string(); };
  EXPECT_EQ(failure(deliver(*transport, payload_of(envelope(ev::TrackingStarted{})))), reason);
  EXPECT_EQ(failure(tq_core::testing::run(transport->list_projects())), reason);
  EXPECT_EQ(failure(tq_core::testing::run(transport->today_totals(std::nullopt))), reason);
  EXPECT_EQ(failure(tq_core::testing::run(transport->device_policy())), reason);
  EXPECT_EQ(failure(tq_core::testing::run(transport->portal_link())), reason);
  EXPECT_TRUE(tq_core::testing::run(transport->register_device()));
  for (const auto& r : server.requests())
    EXPECT_TRUE(r.path == tq_fake_odoo::path_of(Endpoint::Token) ||
                r.path == tq_fake_odoo::path_of(Endpoint::Register))
        << r.path;
  EXPECT_EQ(server.requests_to(Endpoint::Register).size(), 1u);
}

TEST_F(OdooTest, RegistersTheDeviceWithoutAToken) {
  ASSERT_TRUE(tq_core::testing::run(transport->register_device()));
  const auto request = server.requests_to(Endpoint::Register).at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body,
            R"({"app_version":"0.1.0","device_uuid":"0190c3a2-0000-7000-8000-0000000000dd",)"
            R"("name":"build-host","platform":"Linux"})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_FALSE(request.header("Authorization"));
  EXPECT_TRUE(server.requests_to(Endpoint::Token).empty());

  server.set(Endpoint::Register, Behaviour{.status = 204, .body = ""});
  EXPECT_TRUE(tq_core::testing::run(transport->register_device()));
  server.set(Endpoint::Register,
             Behaviour{.status = 409, .body = R"({"error":{"message":"device already linked"}})"});
  auto conflict = tq_core::testing::run(transport->register_device());
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(),
            std::string(kUnavailable) + "HTTP 409: device already linked");
}

TEST_F(OdooTest, ReadsTheServersRecords) {
  auto projects = tq_core::testing::run(transport->list_projects());
  ASSERT_TRUE(projects) << projects.error().to_string();
  ASSERT_EQ(projects->size(), 2u);
  EXPECT_EQ((*projects)[0].name, "Internal");
  EXPECT_EQ((*projects)[0].tasks.size(), 2u);

  EXPECT_EQ(tq_core::testing::run(transport->today_totals(std::nullopt)),
            (TodayResponse{3600, 600}));
  EXPECT_EQ(tq_core::testing::run(transport->device_policy()), DevicePolicy{600});
  EXPECT_EQ(tq_core::testing::run(transport->portal_link()),
            PortalLinkResponse{server.base_url() + "/my/timesheets"});

  auto zoned = tq_core::testing::run(transport->today_totals("America/Argentina/Buenos_Aires"));
  ASSERT_TRUE(zoned);
  const auto today = server.requests_to(Endpoint::Today);
  ASSERT_EQ(today.size(), 2u);
  EXPECT_EQ(today[0].target, "/api/v1/time/today");
  EXPECT_EQ(today[1].target, "/api/v1/time/today?tz=America%2FArgentina%2FBuenos_Aires");
  const auto portal = server.requests_to(Endpoint::PortalLink).at(0);
  EXPECT_EQ(portal.method, "POST");
  EXPECT_EQ(portal.body, "");
  EXPECT_FALSE(portal.header("Content-Type"));
  for (const auto& r : server.requests()) {
    if (r.path == tq_fake_odoo::path_of(Endpoint::Token)) continue;
    EXPECT_EQ(r.header("Authorization"), "Bearer " + server.issued_tokens().at(0)) << r.path;
  }

  server.set(Endpoint::Projects, Behaviour{.body = R"({"projects":[{"id":1,"name":"a"}]})"});
  auto unreadable = tq_core::testing::run(transport->list_projects());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().to_string().starts_with(
      std::string(kUnavailable) + "error decoding response body: missing field `tasks`"))
      << unreadable.error().to_string();
}

TEST(FormUrlencode, EncodesAsAFormDoes) {
  EXPECT_EQ(form_urlencode("Europe/Berlin"), "Europe%2FBerlin");
  EXPECT_EQ(form_urlencode("a b*-._~+%"), "a+b*-._%7E%2B%25");
  EXPECT_EQ(form_urlencode("\xC3\xA9"), "%C3%A9");
}

TEST_F(OdooTest, KeepsTheChosenProjectInMemoryOnly) {
  EXPECT_EQ(transport->active_project(), std::nullopt);
  transport->set_active_project(tq_ipc::ActiveProject{12, 34});
  EXPECT_EQ(transport->active_project(), (tq_ipc::ActiveProject{12, 34}));
  transport->set_active_project(std::nullopt);
  EXPECT_EQ(transport->active_project(), std::nullopt);
}

// The engine ends a run on a connection failure and keeps an entry that never left; every other
// failure is the entry's own.
TEST_F(OdooTest, AFailedDeliverySaysHowFarItGot) {
  const auto deliver_scope = [&](OdooHttpTransport& t) {
    auto receipt = tq_core::testing::run(t.deliver(payload_of(envelope(ev::TrackingStarted{}))));
    EXPECT_FALSE(receipt);
    return receipt ? FailureScope::Entry : receipt.error().scope;
  };
  server.set(Endpoint::Events, Behaviour{.status = 503, .body = "busy"});
  EXPECT_EQ(deliver_scope(*transport), FailureScope::Entry) << "an answer, if not a welcome one";
  server.set(Endpoint::Events, Behaviour{.flood_bytes = 17ull << 20});
  EXPECT_EQ(deliver_scope(*transport), FailureScope::Entry) << "an answer past its limit";

  server.go_away();
  EXPECT_EQ(deliver_scope(*transport), FailureScope::Unreachable) << "the events refused";
  EXPECT_EQ(deliver_scope(*transport_for(server.base_url())), FailureScope::Unreachable)
      << "the token refused";

  server.come_back();
  server.set(Endpoint::Events, Behaviour{.silent = true});
  const auto sent_before = server.requests_to(Endpoint::Events).size();
  auto in_flight = std::async(std::launch::async, [&] { return deliver_scope(*transport); });
  while (server.requests_to(Endpoint::Events).size() == sent_before)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  transport->shutdown();
  EXPECT_EQ(in_flight.get(), FailureScope::Connection) << "abandoned after it was sent";
}

// A 2xx answer after a connection failure, from whichever call, tells the listener once.
TEST_F(OdooTest, TheServerAnsweringAgainAfterAConnectionFailureIsAnnounced) {
  std::atomic<int> recoveries{0};
  transport->on_recovery([&] { ++recoveries; });
  const auto project_list = [&] { return tq_core::testing::run(transport->list_projects()); };

  ASSERT_TRUE(project_list());
  server.set(Endpoint::Projects, Behaviour{.status = 500, .body = "oops"});
  EXPECT_FALSE(project_list());
  server.reset(Endpoint::Projects);
  ASSERT_TRUE(project_list());
  EXPECT_EQ(recoveries.load(), 0) << "an error reply is no connection failure";

  server.go_away();
  EXPECT_FALSE(deliver(*transport, payload_of(envelope(ev::TrackingStarted{}))));
  EXPECT_FALSE(project_list());
  server.come_back();
  server.set(Endpoint::Projects, Behaviour{.status = 500, .body = "oops"});
  EXPECT_FALSE(project_list());
  EXPECT_EQ(recoveries.load(), 0) << "not yet a success";
  ASSERT_TRUE(deliver(*transport, payload_of(envelope(ev::TrackingStarted{}))));
  EXPECT_EQ(recoveries.load(), 1);
  server.reset(Endpoint::Projects);
  ASSERT_TRUE(project_list());
  EXPECT_EQ(recoveries.load(), 1);
}

TEST(OdooTls, DeliversOverHttpsTrustingTheTestAuthority) {
  asio::thread_pool pool(2);
  FakeOdooServer server({.tls = true});
  OdooSettings settings{server.base_url(), server.api_key(), "h", "Linux", "0.1.0", {}};
  OdooHttpTransport transport(
      settings, std::make_shared<HttpClient>(
                    pool.get_executor(), HttpClientOptions{.ca_file = server.ca_file().string()}));
  auto receipt = deliver(transport, payload_of(envelope(ev::TrackingStarted{})));
  ASSERT_TRUE(receipt) << receipt.error().to_string();
  EXPECT_EQ(server.requests_to(Endpoint::Events).size(), 1u);
}

}  // namespace
}  // namespace tq_sync
