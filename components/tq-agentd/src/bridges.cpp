#include "tq_agentd/bridges.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tq_agentd/logging.hpp"
#include "tq_core/log.hpp"

namespace tq_agentd {
namespace {

using tq_core::EventKind;

}  // namespace

namespace sync_kicker {

asio::awaitable<void> run(std::shared_ptr<SyncKick> kick, SyncRun sync) {
  for (;;) {
    co_await kick->notified();
    std::string trigger = "immediate";
    auto ran = co_await sync(std::move(trigger));
    if (!ran) log_error("immediate sync failed; the next scheduled sync will retry", ran.error());
  }
}

asio::awaitable<void> run(std::shared_ptr<SyncKick> kick,
                          std::shared_ptr<tq_sync::SyncEngine> engine) {
  SyncRun sync = [engine = std::move(engine)](std::string trigger) {
    return engine->run_once(std::move(trigger));
  };
  co_await run(std::move(kick), std::move(sync));
}

}  // namespace sync_kicker

namespace {

// The frame of a bridge that reacts to observations: subscribe to ObservationRecorded, hand each
// observation to `each` in bus order, and end when the bus shuts down. `subscribe_failed` is the
// ERROR text when the subscription is refused, `stopped` the INFO text at the end.
template <typename Each>
asio::awaitable<void> for_each_observation(std::shared_ptr<tq_bus::EventSubscriber> subscriber,
                                           std::string_view target,
                                           std::string_view subscribe_failed,
                                           std::string_view stopped, Each each) {
  const std::array kinds{EventKind::ObservationRecorded};
  auto subscribed = co_await subscriber->subscribe(kinds);
  subscriber.reset();
  if (!subscribed) {
    const std::string error = subscribed.error().to_string();
    tq_core::log::error(target, subscribe_failed, {{"error", error}});
    co_return;
  }
  const std::unique_ptr<tq_bus::EventSubscription> subscription = std::move(*subscribed);

  for (;;) {
    std::optional<tq_core::EventEnvelope> envelope = co_await subscription->recv();
    if (!envelope) {
      tq_core::log::info(target, stopped);
      co_return;
    }
    if (const auto* recorded = std::get_if<tq_core::events::ObservationRecorded>(&envelope->event))
      co_await each(recorded->observation);
  }
}

}  // namespace

namespace idle_watchdog_bridge {

asio::awaitable<void> run(std::shared_ptr<tq_bus::EventSubscriber> subscriber,
                          IdleHandler on_idle) {
  auto each = [&on_idle](const tq_core::Observation& observation) -> asio::awaitable<void> {
    if (const auto* idle = std::get_if<tq_core::IdleStatus>(&observation.payload)) {
      tq_core::IdleStatus status = *idle;
      co_await on_idle(std::move(status));
    }
  };
  co_await for_each_observation(
      std::move(subscriber), "tq_agentd::idle_watchdog_bridge",
      "idle watchdog bridge failed to subscribe to the event bus; idle auto-pause will never fire",
      "idle watchdog bridge stopped: event bus has shut down", std::move(each));
}

}  // namespace idle_watchdog_bridge

namespace screenshot_activity_bridge {

asio::awaitable<void> run(std::shared_ptr<tq_bus::EventSubscriber> subscriber,
                          std::shared_ptr<ScreenshotCounter> counter) {
  auto each = [&counter](const tq_core::Observation& observation) -> asio::awaitable<void> {
    if (std::holds_alternative<tq_core::Screenshot>(observation.payload))
      counter->fetch_add(1, std::memory_order_relaxed);
    co_return;
  };
  co_await for_each_observation(
      std::move(subscriber), "tq_agentd::screenshot_activity_bridge",
      "screenshot activity bridge failed to subscribe to the event bus; the \"screenshot taken\" "
      "notification will never fire",
      "screenshot activity bridge stopped: event bus has shut down", std::move(each));
}

}  // namespace screenshot_activity_bridge
}  // namespace tq_agentd
