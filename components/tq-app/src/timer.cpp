#include "tq_app/timer.hpp"

#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "publish.hpp"
#include "tq_core/log.hpp"

namespace tq_app {

using tq_core::DomainError;
using tq_core::DomainEvent;
using tq_core::Result;
using tq_core::TimeEntry;
using tq_core::TimeEntryId;
using tq_core::TimerState;
using tq_core::WallDuration;
namespace events = tq_core::events;

namespace {
constexpr std::string_view kTarget = "tq_app::timer";
}

TimerService::TimerService(std::shared_ptr<tq_storage::TimeEntryRepository> time_entries,
                           std::shared_ptr<tq_bus::EventPublisher> publisher,
                           std::shared_ptr<const tq_core::Clock> clock, tq_core::DeviceId device_id)
    : time_entries_(std::move(time_entries)),
      publisher_(std::move(publisher)),
      clock_(std::move(clock)),
      device_id_(device_id) {}

asio::awaitable<Result<void>> TimerService::start(tq_core::UserId user,
                                                  std::optional<std::string> note,
                                                  std::optional<std::int64_t> project_id,
                                                  std::optional<std::int64_t> task_id) {
  auto guard = co_await lock_.lock();
  const tq_core::Timestamp now = clock_->now();
  const TimeEntryId id = TimeEntryId::generate();
  auto next = state_.start(id, now);
  if (!next) co_return std::unexpected(std::move(next.error()));

  const TimeEntry entry{.id = id,
                        .user_id = user,
                        .device_id = device_id_,
                        .started_at = now,
                        .ended_at = std::nullopt,
                        .duration = WallDuration::zero(),
                        .note = std::move(note),
                        .project_id = project_id,
                        .task_id = task_id};
  auto inserted = co_await time_entries_->insert(entry);
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  state_ = *next;
  guard.unlock();

  DomainEvent event = events::TimerStarted{id, project_id, task_id};
  co_await publish(std::move(event));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TimerService::pause() {
  auto guard = co_await lock_.lock();
  auto paused = state_.pause(clock_->now());
  if (!paused) co_return std::unexpected(std::move(paused.error()));
  const TimeEntryId id = paused->next.active_entry().value();
  // The state changes even when the write below fails: the timer stops counting either way, and
  // the entry keeps the duration of its previous write.
  state_ = paused->next;
  auto written = co_await persist(id, paused->elapsed, false);
  guard.unlock();
  if (!written) co_return std::unexpected(std::move(written.error()));

  DomainEvent event = events::TimerPaused{id, paused->elapsed};
  co_await publish(std::move(event));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TimerService::resume() {
  auto guard = co_await lock_.lock();
  auto running = state_.resume(clock_->now());
  if (!running) co_return std::unexpected(std::move(running.error()));
  const TimeEntryId id = running->active_entry().value();
  state_ = *running;
  guard.unlock();

  DomainEvent event = events::TimerResumed{id};
  co_await publish(std::move(event));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TimerService::stop() {
  auto guard = co_await lock_.lock();
  const tq_core::Timestamp now = clock_->now();
  auto id = state_.active_entry();
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto stopped = state_.stop(now);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  // Stopped in memory even when the write fails: the entry then stays open in storage and comes
  // back paused at the next restore.
  state_ = stopped->next;
  auto written = co_await persist(*id, stopped->elapsed, true);
  guard.unlock();
  if (!written) co_return std::unexpected(std::move(written.error()));

  // Project and task as stored at the start, whatever has been chosen since.
  DomainEvent event =
      events::TimerStopped{*id, stopped->elapsed, written->project_id, written->task_id};
  co_await publish(std::move(event));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TimerService::restore(tq_core::UserId user) {
  auto open = co_await time_entries_->active_for_user(user);
  if (!open) co_return std::unexpected(std::move(open.error()));
  if (!*open) co_return Result<void>{};

  auto guard = co_await lock_.lock();
  state_ = TimerState::Paused{(*open)->id, (*open)->duration};
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TimerService::discard_trailing(WallDuration duration) {
  auto guard = co_await lock_.lock();
  auto reduced = state_.discard_trailing(duration);
  if (!reduced) co_return std::unexpected(std::move(reduced.error()));
  state_ = *reduced;
  const auto& paused = std::get<TimerState::Paused>(state_.variant());
  auto written = co_await persist(paused.time_entry_id, paused.accumulated, false);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return Result<void>{};
}

asio::awaitable<tq_core::TimerSnapshot> TimerService::snapshot() {
  auto guard = co_await lock_.lock();
  co_return tq_core::TimerSnapshot::of(state_, clock_->now());
}

asio::awaitable<Result<void>> TimerService::checkpoint() {
  auto guard = co_await lock_.lock();
  const auto* running = std::get_if<TimerState::Running>(&state_.variant());
  if (!running) co_return Result<void>{};
  const TimeEntryId id = running->time_entry_id;
  const WallDuration elapsed = state_.elapsed(clock_->now());
  auto written = co_await persist(id, elapsed, false);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return Result<void>{};
}

asio::awaitable<void> TimerService::run_checkpoints(tq_core::async::CancellationToken stop,
                                                    std::chrono::steady_clock::duration period) {
  using asio::experimental::awaitable_operators::operator||;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop.is_cancelled()) {
    timer.expires_after(period);
    auto woke = co_await (timer.async_wait(asio::use_awaitable) || stop.cancelled());
    if (woke.index() == 1) break;
    auto done = co_await checkpoint();
    if (!done) {
      const std::string error = done.error().to_string();
      tq_core::log::warn(kTarget,
                         "could not bring the running time entry up to date; retrying at the "
                         "next checkpoint",
                         {{"error", error}});
    }
  }
}

asio::awaitable<Result<TimeEntry>> TimerService::persist(TimeEntryId id, WallDuration duration,
                                                         bool finish) {
  auto stored = co_await time_entries_->get(id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::unexpected(DomainError::not_found("time entry", id.to_string()));
  TimeEntry entry = std::move(**stored);
  entry.duration = duration;
  // A reading of its own, not the operation's: the entry ends when it is written.
  if (finish) entry.ended_at = clock_->now();
  auto updated = co_await time_entries_->update(entry);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return entry;
}

asio::awaitable<void> TimerService::publish(DomainEvent event) {
  co_await detail::publish_quietly(*publisher_, std::move(event), device_id_, *clock_);
}

}  // namespace tq_app
