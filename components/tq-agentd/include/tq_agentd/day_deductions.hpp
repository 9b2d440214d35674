#pragma once

// Keeps the figure of today's deducted time up to date: the company's server may take time off
// the day (breaks, corrections), and the dashboard's total for today shows the rest.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tq_app/day_zone.hpp"
#include "tq_app/deducted_seconds.hpp"
#include "tq_core/time.hpp"
#include "tq_sync/odoo_transport.hpp"

namespace tq_agentd::day_deductions {

inline constexpr std::chrono::milliseconds kPeriod{30'000};

struct Sources {
  std::shared_ptr<tq_sync::OdooHttpTransport> odoo;
  // The system's IANA time zone, sent to the server; none sends no zone.
  std::optional<std::string> zone_name;
  std::shared_ptr<const tq_core::Clock> clock;
  // Tells which local day a figure belongs to; the health report asks the same zone.
  std::shared_ptr<const tq_app::DayZone> day_zone;
  std::shared_ptr<tq_app::DeductedSeconds> figure;
};

// One fetch: on success the figure is replaced and belongs to the local day in which it was asked
// for; on failure the last figure stays and the failure is logged at DEBUG.
asio::awaitable<void> refresh(const Sources& sources);

// The tick after one due at `due`, for a loop that was ready to wait for it at `ready`: one period
// after `due`, or one period after `ready` when the loop came back late, so that a slow request
// delays the ticks after it instead of causing a burst of them.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point due,
                                                std::chrono::steady_clock::time_point ready,
                                                std::chrono::milliseconds period);

// Fetches at once and then every period, for the life of the process; requests are made one
// after another.
asio::awaitable<void> run(Sources sources, std::chrono::milliseconds period = kPeriod);

}  // namespace tq_agentd::day_deductions
