#include "tq_collectors/setup.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "tq_bus/event_bus.hpp"
#include "tq_core/async/runtime.hpp"
#include "tq_core/log.hpp"

namespace tq_collectors {
namespace {

using tq_core::WallDuration;

class SetupTest : public ::testing::Test {
 protected:
  SetupTest() {
    context_.device_id = tq_core::DeviceId(tq_core::new_uuid_v7());
    context_.publisher = std::make_shared<tq_bus::EventBus>(1024);
    context_.clock = std::make_shared<tq_core::SystemClock>();
    context_.tracking = tracking_;
    context_.tracked_interval = std::make_shared<TrackedInterval>(tracking_, context_.clock);
    context_.platform = std::make_shared<testing::FakeProbes>();
    context_.blocking = runtime_.blocking_executor();
  }

  tq_core::async::Runtime runtime_{{.workers = 2, .blocking_threads = 1}};
  std::shared_ptr<testing::FakeGate> tracking_ = std::make_shared<testing::FakeGate>(false);
  CollectorSetupContext context_;
};

struct Expected {
  const char* name;
  std::uint64_t interval;
  std::uint64_t jitter;
  bool gated_by_tracked_interval;
};

void expect_plan(const std::vector<PlannedCollector>& plan, const CollectorSetupContext& context,
                 const std::vector<Expected>& expected) {
  ASSERT_EQ(plan.size(), expected.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto& e = expected[i];
    EXPECT_EQ(plan[i].collector->descriptor().name, e.name);
    EXPECT_EQ(plan[i].schedule,
              tq_scheduler::Schedule(tq_scheduler::EveryWithJitter{
                  WallDuration::from_secs(e.interval), WallDuration::from_secs(e.jitter)}))
        << e.name;
    const std::shared_ptr<CollectionGate> gate =
        e.gated_by_tracked_interval ? std::shared_ptr<CollectionGate>(context.tracked_interval)
                                    : context.tracking;
    EXPECT_EQ(plan[i].gate, gate) << e.name;
  }
}

TEST_F(SetupTest, TheFiveCollectorsInOrderWithTheirIntervalsJittersAndGates) {
  tq_core::log::ScopedCapture logs;
  expect_plan(plan_collectors(context_, granted_capabilities()), context_,
              {{"Active Window", 10, 2, false},
               {"Idle Detection", 15, 3, false},
               {"System Information", 21600, 4320, false},
               {"Activity Level", 1, 1, false},
               {"Screenshots", 30, 0, true}});
  EXPECT_TRUE(logs->records().empty());
  EXPECT_EQ(granted_capabilities(),
            (std::set{Capability::ActiveWindowInspection, Capability::InputActivityDetection,
                      Capability::SystemMetrics, Capability::ScreenCapture}));
}

TEST_F(SetupTest, ARefusedCollectorIsLoggedAndShiftsNoOtherCollectorsNumbers) {
  tq_core::log::ScopedCapture logs;
  auto granted = granted_capabilities();
  granted.erase(Capability::SystemMetrics);
  expect_plan(plan_collectors(context_, granted), context_,
              {{"Active Window", 10, 2, false},
               {"Idle Detection", 15, 3, false},
               {"Activity Level", 1, 1, false},
               {"Screenshots", 30, 0, true}});
  const auto warnings =
      logs->with_message("collector not registered: required capability was not granted");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, tq_core::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "tq_agentd::composition");
  EXPECT_EQ(
      warnings[0].field("error"),
      "collector 'System Information' requires capability SystemMetrics, which is not granted");
}

TEST_F(SetupTest, StartsOneJobPerCollectorAndTheirHandlesShutThemDown) {
  tq_scheduler::Scheduler scheduler(runtime_);
  auto handles = start_collectors(scheduler, context_);
  EXPECT_EQ(handles.size(), 5u);
  runtime_.block_on([](auto handles) -> asio::awaitable<void> {
    for (auto& handle : handles) co_await handle->shutdown();
  }(std::move(handles)));
}

TEST_F(SetupTest, ADesktopThatStopsAnsweringHoldsNeitherTheWorkersNorTheStop) {
  auto desktop = std::make_shared<testing::FakeProbes>();
  desktop->hold();
  context_.platform = desktop;
  tracking_->set(true);
  tq_scheduler::Scheduler scheduler(runtime_);
  auto handles = start_collectors(scheduler, context_);
  desktop->wait_until_a_call_waits();

  // Both workers stay free: other tasks (the IPC server's, say) go on being served.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(runtime_.block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  }
  // And the collectors stop, the activity window in progress included.
  runtime_.block_on([](auto handles) -> asio::awaitable<void> {
    for (auto& handle : handles) co_await handle->shutdown();
  }(std::move(handles)));
  desktop->release();
}

}  // namespace
}  // namespace tq_collectors
