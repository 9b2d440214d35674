#include "tq_collectors/runner.hpp"

#include <chrono>
#include <stdexcept>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "tq_bus/event_bus.hpp"
#include "tq_bus/testing/recording_publisher.hpp"
#include "tq_collectors/collectors.hpp"
#include "tq_core/log.hpp"
#include "tq_core/testing/ids.hpp"

namespace tq_collectors {
namespace {

using tq_core::testing::kDevice;

using testing::FakeGate;
using testing::run;
using tq_core::WallDuration;

using tq_bus::testing::RecordingPublisher;

// A collector whose collection does what the test says, moving the clock while it works.
class ScriptedCollector final : public Collector {
 public:
  using Script = std::function<tq_core::Result<std::vector<tq_core::Observation>>()>;
  ScriptedCollector(std::shared_ptr<tq_core::ManualClock> clock, Script script)
      : clock_(std::move(clock)), script_(std::move(script)) {
    descriptor_.id = tq_core::new_uuid_v7();
    descriptor_.name = "Scripted";
  }
  const CollectorDescriptor& descriptor() const override { return descriptor_; }
  asio::awaitable<tq_core::Result<std::vector<tq_core::Observation>>> collect() override {
    ++collections;
    clock_->advance(WallDuration::from_secs(3));
    co_return script_();
  }
  int collections = 0;

 private:
  CollectorDescriptor descriptor_;
  std::shared_ptr<tq_core::ManualClock> clock_;
  Script script_;
};

class RunnerTest : public ::testing::Test {
 protected:
  tq_core::Observation observation(std::string application) const {
    return {tq_core::new_uuid_v7(), tq_core::new_uuid_v7(), kDevice, clock_->now(),
            tq_core::ActiveWindow{std::move(application), std::nullopt}};
  }
  CollectorJob job(std::shared_ptr<Collector> collector, std::shared_ptr<CollectionGate> gate) {
    return CollectorJob(kDevice, std::move(gate), std::move(collector), publisher_, clock_,
                        tq_scheduler::Every{WallDuration::from_secs(10)});
  }

  std::shared_ptr<tq_core::ManualClock> clock_ = std::make_shared<tq_core::ManualClock>(
      tq_core::Timestamp::from_unix(1'800'000'000, 0).value());
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
};

TEST_F(RunnerTest, PublishesEachObservationThenTheCount) {
  using K = tq_core::EventKind;
  const auto a = observation("a"), b = observation("b");
  auto collector = std::make_shared<ScriptedCollector>(clock_, [&] {
    return tq_core::Result<std::vector<tq_core::Observation>>({a, b});
  });
  auto j = job(collector, std::make_shared<FakeGate>(true));
  EXPECT_EQ(j.name(), "Scripted");
  ASSERT_TRUE(run(j.run()).has_value());

  ASSERT_EQ(publisher_->kinds(),
            (std::vector{K::ObservationRecorded, K::ObservationRecorded, K::CollectorExecuted}));
  EXPECT_EQ(std::get<tq_core::events::ObservationRecorded>(publisher_->events()[0]).observation, a);
  EXPECT_EQ(std::get<tq_core::events::ObservationRecorded>(publisher_->events()[1]).observation, b);
  const auto executed = std::get<tq_core::events::CollectorExecuted>(publisher_->events()[2]);
  EXPECT_EQ(executed.collector_id, collector->descriptor().id);
  EXPECT_EQ(executed.observation_count, 2u);
  EXPECT_EQ(executed.duration, WallDuration::from_secs(3));
  for (const auto& e : publisher_->envelopes()) {
    EXPECT_EQ(e.device_id, kDevice);
    EXPECT_EQ(e.schema_version, 1);
  }

  publisher_->clear();
  auto empty = std::make_shared<ScriptedCollector>(
      clock_, [] { return tq_core::Result<std::vector<tq_core::Observation>>({}); });
  ASSERT_TRUE(run(job(empty, nullptr).run()).has_value());
  ASSERT_EQ(publisher_->kinds(), std::vector{K::CollectorExecuted});
  EXPECT_EQ(std::get<tq_core::events::CollectorExecuted>(publisher_->events()[0]).observation_count,
            0u);
}

TEST_F(RunnerTest, AClosedGateCollectsAndPublishesNothing) {
  auto collector = std::make_shared<ScriptedCollector>(
      clock_, [] { return tq_core::Result<std::vector<tq_core::Observation>>({}); });
  ASSERT_TRUE(run(job(collector, std::make_shared<FakeGate>(false)).run()).has_value());
  EXPECT_EQ(collector->collections, 0);
  EXPECT_TRUE(publisher_->envelopes().empty());
}

TEST_F(RunnerTest, FailuresAndFaultsBecomeCollectorFailed) {
  struct Case {
    ScriptedCollector::Script script;
    std::string reason_prefix;
    std::string reason_suffix;
  };
  const Case cases[] = {
      {[]() -> tq_core::Result<std::vector<tq_core::Observation>> {
         return std::unexpected(tq_core::DomainError::dependency_unavailable(
             "screen capture", "no display available to capture"));
       },
       "dependency 'screen capture' unavailable: no display available to capture", ""},
      {[]() -> tq_core::Result<std::vector<tq_core::Observation>> {
         throw std::runtime_error("probe \"lost\"\n");
       },
       "collector panicked: task ", " panicked with message \"probe \\\"lost\\\"\\n\""},
      {[]() -> tq_core::Result<std::vector<tq_core::Observation>> { throw 42; },
       "collector panicked: task ", " panicked"},
  };
  for (const auto& c : cases) {
    publisher_->clear();
    auto collector = std::make_shared<ScriptedCollector>(clock_, c.script);
    ASSERT_TRUE(run(job(collector, nullptr).run()).has_value()) << "a collector job never fails";
    ASSERT_EQ(publisher_->envelopes().size(), 1u);
    const auto failed = std::get<tq_core::events::CollectorFailed>(publisher_->events()[0]);
    EXPECT_EQ(failed.collector_id, collector->descriptor().id);
    EXPECT_TRUE(failed.reason.starts_with(c.reason_prefix)) << failed.reason;
    EXPECT_TRUE(failed.reason.ends_with(c.reason_suffix)) << failed.reason;
    if (!c.reason_suffix.empty()) {
      // "task ", the task's number, then the rest
      const auto number = failed.reason.substr(
          c.reason_prefix.size(),
          failed.reason.size() - c.reason_prefix.size() - c.reason_suffix.size());
      EXPECT_FALSE(number.empty());
      EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << failed.reason;
    }
  }
}

TEST_F(RunnerTest, AClockSetBackGivesAZeroDuration) {
  auto collector = std::make_shared<ScriptedCollector>(clock_, [this] {
    clock_->set(tq_core::Timestamp::from_unix(1'700'000'000, 0).value());
    return tq_core::Result<std::vector<tq_core::Observation>>({});
  });
  ASSERT_TRUE(run(job(collector, nullptr).run()).has_value());
  EXPECT_EQ(std::get<tq_core::events::CollectorExecuted>(publisher_->events().at(0)).duration,
            WallDuration::zero());
}

// A collection that would take an hour, as an activity window of a desktop that never answers
// could.
class EndlessCollector final : public Collector {
 public:
  EndlessCollector() { descriptor_.name = "Endless"; }
  const CollectorDescriptor& descriptor() const override { return descriptor_; }
  asio::awaitable<tq_core::Result<std::vector<tq_core::Observation>>> collect() override {
    ++collections;
    asio::steady_timer hour(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await hour.async_wait(asio::use_awaitable);
    co_return std::vector<tq_core::Observation>{};
  }
  int collections = 0;

 private:
  CollectorDescriptor descriptor_;
};

TEST_F(RunnerTest, StoppingAbandonsTheCollectionInProgressAndPublishesNothing) {
  auto collector = std::make_shared<EndlessCollector>();
  tq_core::async::CancellationToken stopping;
  CollectorJob j(kDevice, nullptr, collector, publisher_, clock_,
                 tq_scheduler::Every{WallDuration::from_secs(10)}, stopping);
  asio::io_context io;
  tq_core::testing::OutcomeOf<tq_core::Result<void>> outcome;
  tq_core::testing::start(io.get_executor(), j.run(), outcome);
  tq_core::testing::poll(io);
  ASSERT_EQ(collector->collections, 1);
  EXPECT_FALSE(outcome.done);

  stopping.cancel();
  while (!outcome.done && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  ASSERT_TRUE(outcome.succeeded());
  EXPECT_TRUE(outcome.value->has_value());
  EXPECT_TRUE(publisher_->envelopes().empty()) << "neither a result nor a failure";

  ASSERT_TRUE(run(j.run()).has_value());
  EXPECT_EQ(collector->collections, 1) << "no collection starts once stopping";
}

TEST_F(RunnerTest, ARefusedPublicationIsLoggedAndTheRunGoesOn) {
  tq_core::log::ScopedCapture logs;
  publisher_->refuse_with(tq_core::DomainError::dependency_unavailable("event bus", "closed"));
  const auto a = observation("a");
  auto collector = std::make_shared<ScriptedCollector>(
      clock_, [&] { return tq_core::Result<std::vector<tq_core::Observation>>({a}); });
  ASSERT_TRUE(run(job(collector, nullptr).run()).has_value());
  const auto warnings = logs->with_message("failed to publish collector event");
  ASSERT_EQ(warnings.size(), 2u) << "the observation and the count were each tried";
  EXPECT_EQ(warnings[0].level, tq_core::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "tq_collectors::runner");
  EXPECT_EQ(warnings[0].field("collector"), "Scripted");
  EXPECT_EQ(warnings[0].field("error"), "dependency 'event bus' unavailable: closed");
}

TEST_F(RunnerTest, AProbeReadingReachesBusSubscribersInOrder) {
  auto bus = std::make_shared<tq_bus::EventBus>(16);
  auto probes = std::make_shared<testing::FakeProbes>();
  probes->window = tq_platform::ForegroundWindow{"code", "main.cpp - project"};
  auto collector = std::make_shared<ActiveWindowCollector>(
      kDevice, std::make_shared<tq_platform::TimedProbes>(probes), clock_);
  CollectorJob j(
      kDevice, std::make_shared<FakeGate>(true), collector, bus, clock_,
      tq_scheduler::EveryWithJitter{WallDuration::from_secs(10), WallDuration::from_secs(2)});
  EXPECT_EQ(j.schedule(), tq_scheduler::Schedule(tq_scheduler::EveryWithJitter{
                              WallDuration::from_secs(10), WallDuration::from_secs(2)}));

  const auto received = run([&]() -> asio::awaitable<std::vector<tq_core::EventEnvelope>> {
    auto subscription = (co_await bus->subscribe({})).value();
    (void)co_await j.run();
    std::vector<tq_core::EventEnvelope> out;
    for (int i = 0; i < 2; ++i) out.push_back(*co_await subscription->recv());
    co_return out;
  }());
  const auto& recorded = std::get<tq_core::events::ObservationRecorded>(received[0].event);
  EXPECT_EQ(recorded.observation.collector_id, collector->descriptor().id);
  EXPECT_EQ(recorded.observation.payload,
            tq_core::ObservationPayload(tq_core::ActiveWindow{"code", "main.cpp - project"}));
  EXPECT_EQ(std::get<tq_core::events::CollectorExecuted>(received[1].event).observation_count, 1u);
}

}  // namespace
}  // namespace tq_collectors
