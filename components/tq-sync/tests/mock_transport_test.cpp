#include "tq_sync/mock_transport.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "tq_core/testing/async.hpp"

namespace tq_sync {
namespace {

using tq_core::testing::run;

SyncPayload payload_with(std::uint64_t sequence) {
  SyncPayload p;
  p.content_type = std::string(kContentTypeZstd);
  p.body = {1, 2, 3};
  p.sequence = sequence;
  return p;
}

struct MockFixture : ::testing::Test {
  std::shared_ptr<tq_core::ManualClock> clock =
      std::make_shared<tq_core::ManualClock>(*tq_core::Timestamp::from_unix(1'700'000'000, 0));
  MockTransport mock{clock};
};

TEST_F(MockFixture, AcceptsEveryPayloadInOrderWithTheClocksTime) {
  EXPECT_TRUE(tq_core::testing::run(mock.health_check()));
  for (std::uint64_t i = 0; i < 3; ++i) {
    clock->advance(tq_core::WallDuration::from_secs(1));
    auto receipt = tq_core::testing::run(mock.deliver(payload_with(i)));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(*receipt, (DeliveryReceipt{1, clock->now()}));
  }
  auto kept = mock.recent_deliveries();
  ASSERT_EQ(kept.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(kept[i].sequence, i);
}

TEST_F(MockFixture, OneFailureSettingFailsExactlyOneDelivery) {
  mock.fail_next_delivery();
  auto failed = tq_core::testing::run(mock.deliver(payload_with(1)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.to_string(),
            "dependency 'sync transport (mock)' unavailable: simulated delivery failure");
  EXPECT_EQ(failed.error().scope, FailureScope::Entry);
  EXPECT_TRUE(tq_core::testing::run(mock.deliver(payload_with(2))));
  ASSERT_EQ(mock.recent_deliveries().size(), 1u);
  EXPECT_EQ(mock.recent_deliveries()[0].sequence, 2u);
  EXPECT_EQ(mock.delivered_count(), 1u);
}

TEST_F(MockFixture, AnOutageFailsHealthChecksButNotDeliveries) {
  mock.set_reachable(false);
  auto health = tq_core::testing::run(mock.health_check());
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().to_string(),
            "dependency 'sync transport (mock)' unavailable: simulated outage");
  EXPECT_TRUE(tq_core::testing::run(mock.deliver(payload_with(1))));
}

TEST_F(MockFixture, KeepsACountAndOnlyTheMostRecentDeliveries) {
  const std::uint64_t total = MockTransport::kKeptDeliveries + 25;
  for (std::uint64_t i = 0; i < total; ++i)
    ASSERT_TRUE(tq_core::testing::run(mock.deliver(payload_with(i))));
  EXPECT_EQ(mock.delivered_count(), total);
  auto kept = mock.recent_deliveries();
  ASSERT_EQ(kept.size(), MockTransport::kKeptDeliveries);
  EXPECT_EQ(kept.front().sequence, 25u);
  EXPECT_EQ(kept.back().sequence, total - 1);
}

}  // namespace
}  // namespace tq_sync
