// The sync engine over a real outbox, uploading through the Odoo transport to the fake server.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine_support.hpp"
#include "tq_fake_odoo/fake_odoo.hpp"
#include "tq_sync/odoo_transport.hpp"

namespace tq_sync {
namespace {

using namespace tq_sync::testing;
using tq_core::DomainEvent;
using tq_fake_odoo::Behaviour;
using tq_fake_odoo::Endpoint;
namespace ev = tq_core::events;

class SyncToServerTest : public EngineTest {
 protected:
  // The client's connections close before the server stops.
  ~SyncToServerTest() override { engine_.reset(); }

  std::shared_ptr<OdooHttpTransport> odoo(HttpLimits limits = {}) {
    OdooSettings settings{server_.base_url(), server_.api_key(), "h", "Linux", "0.1.0", device_};
    return std::make_shared<OdooHttpTransport>(
        settings,
        std::make_shared<HttpClient>(pool_.get_executor(), HttpClientOptions{.limits = limits}));
  }

  tq_fake_odoo::FakeOdooServer server_;
};

TEST_F(SyncToServerTest, ARunUploadsEveryEntryOnOneConnectionAndEmptiesTheOutbox) {
  const auto entries = enqueue(5);
  auto& e = engine(odoo());
  EXPECT_EQ(tq_core::testing::run(e.run_once("immediate")), 5u);
  EXPECT_EQ(publisher_->events().back(), DomainEvent(ev::SyncCompleted{5}));
  EXPECT_TRUE(queued().empty());

  const auto posted = server_.requests_to(Endpoint::Events);
  ASSERT_EQ(posted.size(), 5u);
  for (std::size_t i = 0; i < posted.size(); ++i)
    EXPECT_NE(posted[i].body.find(tq_core::fmt_uuid_hyphenated(entries[i].event_id)),
              std::string::npos)
        << "in lease order";
  EXPECT_EQ(server_.requests_to(Endpoint::Token).size(), 1u)
      << "the health check's token is reused";
  EXPECT_EQ(server_.connection_count(), 1u);
}

TEST_F(SyncToServerTest, ASilentServerFailsTheRunWithinTheTimeLimit) {
  enqueue(1);
  server_.set(Endpoint::Token, Behaviour{.silent = true});
  auto& e = engine(odoo({.request_timeout = std::chrono::milliseconds(500)}));
  EXPECT_EQ(tq_core::testing::run(e.run_once("scheduled")), 0u);
  const auto events = publisher_->events();
  const auto* failed = std::get_if<ev::SyncFailed>(&events.back());
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->reason.starts_with(
      "transport unreachable: dependency 'odoo sync transport' unavailable: "))
      << failed->reason;
  EXPECT_NE(failed->reason.find("timed out"), std::string::npos) << failed->reason;
  EXPECT_EQ(queued().at(0).attempts, 0u);
}

// A server that refuses connections ends the run at the first entry, which never left and so
// keeps its place; once it is back, the next run takes everything.
TEST_F(SyncToServerTest, AServerThatGoesAwayEndsTheRunAndGetsEverythingOnceBack) {
  enqueue(2);
  auto& e = engine(odoo());
  ASSERT_EQ(tq_core::testing::run(e.run_once("scheduled")), 2u);

  enqueue(3);
  server_.go_away();
  EXPECT_EQ(tq_core::testing::run(e.run_once("immediate")), 0u);
  const auto events = publisher_->events();
  const auto* failed = std::get_if<ev::SyncFailed>(&events.back());
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->reason.starts_with("transport unreachable: ")) << failed->reason;
  EXPECT_EQ(outbox_->reschedules, 0);
  for (const auto& entry : queued()) EXPECT_EQ(entry.attempts, 0u);

  server_.come_back();
  EXPECT_EQ(tq_core::testing::run(e.run_once("scheduled")), 3u);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(server_.requests_to(Endpoint::Events).size(), 5u) << "each entry sent once";
}

TEST_F(SyncToServerTest, ShuttingTheTransportDownEndsARunThatWaitsForTheServer) {
  const auto entries = enqueue(3);
  server_.set(Endpoint::Events, Behaviour{.silent = true});
  auto transport = odoo();  // default limits: only the shutdown ends this run soon
  auto& e = engine(transport);
  auto run =
      std::async(std::launch::async, [&] { return tq_core::testing::run(e.run_once("manual")); });
  while (server_.requests_to(Endpoint::Events).empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  transport->shutdown();
  EXPECT_EQ(run.get(), 0u);
  const auto events = publisher_->events();
  const auto* failed = std::get_if<ev::SyncFailed>(&events.back());
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->reason.find("shut down"), std::string::npos) << failed->reason;
  for (const auto& entry : queued())
    EXPECT_EQ(entry.attempts, entry.envelope == entries[0] ? 1u : 0u)
        << "the entry on its way waits; the ones behind were not offered";

  // After the shutdown nothing more is sent, and nothing more is postponed.
  server_.reset(Endpoint::Events);
  EXPECT_EQ(tq_core::testing::run(e.run_once("manual")), 0u);
  EXPECT_EQ(server_.requests_to(Endpoint::Events).size(), 1u);
  EXPECT_EQ(outbox_->reschedules, 1);
}

}  // namespace
}  // namespace tq_sync
