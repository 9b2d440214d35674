#include "tq_scheduler/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "tq_core/async/cancellation.hpp"
#include "tq_core/async/runtime.hpp"
#include "tq_core/log.hpp"
#include "tq_core/random.hpp"

namespace tq_scheduler {
namespace {

using asio::experimental::awaitable_operators::operator||;
using tq_core::async::CancellationToken;

constexpr std::string_view kTarget = "tq_scheduler";

// A steady-clock wait of `d`; waits beyond a century (which no schedule of the agent asks for)
// are cut there rather than overflow the clock.
std::chrono::steady_clock::duration as_wait(tq_core::WallDuration d) {
  constexpr std::uint64_t kLongestSecs = 100ULL * 365 * 24 * 3600;
  const std::uint64_t secs = std::min(d.secs(), kLongestSecs);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(d.subsec_nanos()));
}

// Set when the job's task ends, however it ends (even when the runtime destroys it unfinished).
struct EndSignal {
  CancellationToken ended;
  ~EndSignal() { ended.cancel(); }
};

// A storage failure means lost or unsaved data rather than a passing outage: it is an ERROR like
// every other storage failure of the agent; the rest are warnings.
bool is_storage_failure(const tq_core::DomainError& e) {
  return e.kind() == tq_core::DomainError::Kind::DependencyUnavailable && e.name() == "storage";
}

// One run. A run that throws is a failed run: logged at ERROR with what it threw, and the job
// keeps its schedule, so that one bad run does not end the job without a word.
asio::awaitable<void> run_once(Job& job) {
  std::optional<std::string> thrown;
  try {
    const tq_core::Result<void> outcome = co_await job.run();
    if (outcome) co_return;
    const std::string error = outcome.error().to_string();
    const auto level = is_storage_failure(outcome.error()) ? tq_core::log::Level::Error
                                                           : tq_core::log::Level::Warn;
    tq_core::log::emit(level, kTarget, "scheduled job run failed",
                       {{"job", job.name()}, {"error", error}});
    co_return;
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "unknown exception";
  }
  tq_core::log::error(kTarget, "scheduled job run ended by an exception",
                      {{"job", job.name()}, {"error", *thrown}});
}

asio::awaitable<void> job_loop(std::shared_ptr<Job> job, CancellationToken stop,
                               CancellationToken ended) {
  EndSignal end{std::move(ended)};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const RandomSource random = [] { return tq_core::os_random_u64(); };
  for (;;) {
    co_await run_once(*job);
    const std::optional<tq_core::WallDuration> delay = next_delay(job->schedule(), random);
    if (!delay) co_return;
    timer.expires_after(as_wait(*delay));
    const auto first = co_await (timer.async_wait(asio::use_awaitable) || stop.cancelled());
    if (first.index() == 1) {
      tq_core::log::debug(kTarget, "scheduled job cancelled", {{"job", job->name()}});
      co_return;
    }
  }
}

class SpawnedJob final : public JobHandle {
 public:
  SpawnedJob(CancellationToken stop, CancellationToken task_ended)
      : stop_(std::move(stop)), task_ended_(std::move(task_ended)) {}

  asio::awaitable<void> shutdown() override {
    stop_.cancel();
    std::optional<CancellationToken> task;
    {
      std::lock_guard guard(lock_);
      task = std::exchange(task_ended_, std::nullopt);
    }
    if (task) co_await task->cancelled();
  }

 private:
  CancellationToken stop_;
  std::mutex lock_;
  std::optional<CancellationToken> task_ended_;  // the task's join handle; taken by shutdown
};

}  // namespace

Scheduler::Scheduler(const tq_core::async::Runtime& runtime)
    : executors_([&runtime] { return runtime.executor(); }) {}

Scheduler::Scheduler(ExecutorSource executors) : executors_(std::move(executors)) {}

std::shared_ptr<JobHandle> Scheduler::spawn(std::shared_ptr<Job> job) const {
  CancellationToken stop;
  CancellationToken task_ended;
  asio::co_spawn(executors_(), job_loop(std::move(job), stop, task_ended), asio::detached);
  return std::make_shared<SpawnedJob>(std::move(stop), std::move(task_ended));
}

}  // namespace tq_scheduler
