#include "tq_agentd/day_deductions.hpp"

#include <string_view>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tq_core/log.hpp"

namespace tq_agentd::day_deductions {
namespace {

constexpr std::string_view kTarget = "tq_agentd::day_deductions";

}  // namespace

asio::awaitable<void> refresh(const Sources& sources) {
  // The server answers for its "today" when the request arrives: the day of asking.
  const auto day = sources.day_zone->today_bounds(sources.clock->now());
  auto totals = co_await sources.odoo->today_totals(sources.zone_name);
  if (!totals) {
    const std::string error = totals.error().to_string();
    tq_core::log::debug(kTarget, "could not refresh today's deductions; keeping the last figure",
                        {{"error", error}});
    co_return;
  }
  std::optional<tq_core::Timestamp> day_start;
  if (day) day_start = day->start;
  sources.figure->store(day_start, totals->deducted_seconds);
}

std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point due,
                                                std::chrono::steady_clock::time_point ready,
                                                std::chrono::milliseconds period) {
  return ready > due ? ready + period : due + period;
}

asio::awaitable<void> run(Sources sources, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    const auto ready = std::chrono::steady_clock::now();
    if (ready < due) {
      timer.expires_at(due);
      auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    due = next_tick(due, ready, period);
    co_await refresh(sources);
  }
}

}  // namespace tq_agentd::day_deductions
