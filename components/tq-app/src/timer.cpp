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
  change_state(*next);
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
  // A pause that cannot be written is no pause: the timer runs on, so that what the user sees
  // and what the next start restores agree.
  auto written = co_await persist(id, paused->elapsed, false);
  if (!written) co_return std::unexpected(std::move(written.error()));
  change_state(paused->next);
  guard.unlock();

  DomainEvent event = events::TimerPaused{id, paused->elapsed};
  co_await publish(std::move(event));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TimerService::resume() {
  auto guard = co_await lock_.lock();
  auto running = state_.resume(clock_->now());
  if (!running) co_return std::unexpected(std::move(running.error()));
  const TimeEntryId id = running->active_entry().value();
  change_state(*running);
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
  // A stop that cannot be written leaves the timer as it was, with its entry open.
  auto written = co_await persist(*id, stopped->elapsed, true);
  if (!written) co_return std::unexpected(std::move(written.error()));
  change_state(stopped->next);
  guard.unlock();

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
  change_state(TimerState::Paused{(*open)->id, (*open)->duration});
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TimerService::discard_trailing(WallDuration duration) {
  auto guard = co_await lock_.lock();
  auto reduced = state_.discard_trailing(duration);
  if (!reduced) co_return std::unexpected(std::move(reduced.error()));
  const auto& paused = std::get<TimerState::Paused>(reduced->variant());
  auto written = co_await persist(paused.time_entry_id, paused.accumulated, false);
  if (!written) co_return std::unexpected(std::move(written.error()));
  change_state(*reduced);
  co_return Result<void>{};
}

asio::awaitable<tq_core::TimerSnapshot> TimerService::snapshot() {
  auto guard = co_await lock_.lock();
  co_return tq_core::TimerSnapshot::of(state_, clock_->now());
}

asio::awaitable<Result<void>> TimerService::checkpoint(std::optional<tq_core::Timestamp> as_of) {
  auto guard = co_await lock_.lock();
  co_return co_await checkpoint_locked(as_of.value_or(clock_->now()));
}

asio::awaitable<Result<void>> TimerService::checkpoint_locked(tq_core::Timestamp at) {
  const auto* running = std::get_if<TimerState::Running>(&state_.variant());
  if (!running) co_return Result<void>{};
  const TimeEntryId id = running->time_entry_id;
  auto written = co_await time_entries_->record_duration(id, state_.elapsed(at));
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (!*written) {
    // Someone else closed it (a second process, or a hand-made change): their end stands.
    const std::string entry = id.to_string();
    tq_core::log::warn(kTarget,
                       "the running time entry is no longer open in storage; its time is not "
                       "checkpointed",
                       {{"time_entry_id", entry}});
  }
  co_return Result<void>{};
}

asio::awaitable<std::optional<TimerService::Run>> TimerService::current_run() {
  auto guard = co_await lock_.lock();
  if (!state_.is_running()) co_return std::nullopt;
  co_return Run{generation_, began_};
}

asio::awaitable<void> TimerService::run_checkpoints(tq_core::async::CancellationToken stop,
                                                    std::chrono::steady_clock::duration period) {
  using asio::experimental::awaitable_operators::operator||;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop.is_cancelled()) {
    const std::optional<Run> run = co_await current_run();
    if (!run) {
      // Nothing runs: sleep until the state changes.
      auto woke = co_await (changed_.notified() || stop.cancelled());
      if (woke.index() == 1) break;
      continue;
    }
    // The next whole period since the run began, so that a crash loses at most one period of
    // this run, however long the run before it lasted.
    const auto since = std::chrono::steady_clock::now() - run->began;
    timer.expires_at(run->began + (since / period + 1) * period);
    auto woke =
        co_await (timer.async_wait(asio::use_awaitable) || changed_.notified() || stop.cancelled());
    if (woke.index() == 2) break;
    if (woke.index() == 1) continue;  // paused, stopped or restarted: look again

    auto guard = co_await lock_.lock();
    // A stop that came meanwhile has written the last checkpoint; this one must not follow it.
    if (stop.is_cancelled()) break;
    if (generation_ != run->generation) continue;
    auto done = co_await checkpoint_locked(clock_->now());
    guard.unlock();
    if (!done) {
      const std::string error = done.error().to_string();
      tq_core::log::error(kTarget,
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

void TimerService::change_state(TimerState next) {
  if (next.is_running() && !state_.is_running()) began_ = std::chrono::steady_clock::now();
  state_ = std::move(next);
  ++generation_;
  changed_.notify_one();
}

asio::awaitable<void> TimerService::publish(DomainEvent event) {
  co_await detail::publish_quietly(*publisher_, std::move(event), device_id_, *clock_);
}

}  // namespace tq_app
