#include "tq_scheduler/scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tq_core/async/notify.hpp"
#include "tq_core/async/runtime.hpp"
#include "tq_core/log.hpp"
#include "tq_core/testing/async.hpp"

namespace tq_scheduler {
namespace {

using tq_core::DomainError;
using tq_core::Result;
using tq_core::WallDuration;
using tq_core::testing::OutcomeOf;
using tq_core::testing::poll;
using tq_core::testing::run;
using tq_core::testing::start;

// Plays a script: run n gives step n's outcome and then asks for step n's schedule; the last step
// repeats. With a gate, every run waits for one wake-up of it before it ends.
class FakeJob final : public Job {
 public:
  struct Step {
    Result<void> outcome;
    Schedule next;
  };

  FakeJob(std::vector<Step> steps, tq_core::async::Notify* gate = nullptr)
      : steps_(std::move(steps)), gate_(gate) {}

  std::string name() const override { return "fake-job"; }
  Schedule schedule() override { return step().next; }
  asio::awaitable<Result<void>> run() override {
    if (running_.exchange(true)) overlapped_ = true;
    ++runs_;
    if (gate_) co_await gate_->notified();
    running_ = false;
    co_return step().outcome;
  }

  int runs() const { return runs_; }
  bool overlapped() const { return overlapped_; }

 private:
  const Step& step() const { return steps_[std::min<std::size_t>(runs_ - 1, steps_.size() - 1)]; }

  std::vector<Step> steps_;
  tq_core::async::Notify* gate_;
  std::atomic<int> runs_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> overlapped_{false};
};

const Result<void> kOk{};
const Result<void> kFailed =
    std::unexpected(DomainError::dependency_unavailable("odoo sync transport", "HTTP 503: busy"));
const Every kAnHour{WallDuration::from_secs(3600)};
const Every kOneMs{WallDuration::from_millis(1)};

class SchedulerTest : public ::testing::Test {
 protected:
  std::size_t scheduler_lines() const {
    const auto records = log_->records();
    return std::count_if(records.begin(), records.end(),
                         [](const auto& r) { return r.target == "tq_scheduler"; });
  }

  tq_core::log::ScopedCapture log_;
  asio::io_context io_;
  Scheduler scheduler_{[this] { return io_.get_executor(); }};
};

TEST_F(SchedulerTest, OnceRunsAtOnceExactlyOnceAndEndsWithoutALine) {
  auto job = std::make_shared<FakeJob>(std::vector<FakeJob::Step>{{kOk, Once{}}});
  auto handle = scheduler_.spawn(job);
  io_.run();  // returns when the job's task has ended
  EXPECT_EQ(job->runs(), 1);
  EXPECT_EQ(scheduler_lines(), 0u);
  run(io_, handle->shutdown());
  run(io_, handle->shutdown());
  EXPECT_EQ(scheduler_lines(), 0u);
}

TEST_F(SchedulerTest, AsksForTheScheduleAfterEveryRunAndLogsEachFailure) {
  const Result<void> storage_failed =
      std::unexpected(DomainError::dependency_unavailable("storage", "disk I/O error"));
  auto job = std::make_shared<FakeJob>(std::vector<FakeJob::Step>{
      {kFailed, kOneMs},
      {kOk, Every{WallDuration::zero()}},
      {kFailed, EveryWithJitter{WallDuration::from_millis(1), WallDuration::from_millis(2)}},
      {storage_failed, kOneMs},
      {kOk, Once{}},
  });
  auto handle = scheduler_.spawn(job);
  io_.run();
  EXPECT_EQ(job->runs(), 5);
  const auto failures = log_->with_message("scheduled job run failed");
  ASSERT_EQ(failures.size(), 3u);
  for (const auto& line : failures) {
    EXPECT_EQ(line.target, "tq_scheduler");
    EXPECT_EQ(line.field("job"), "fake-job");
  }
  // A storage failure is an error; the server's are warnings.
  EXPECT_EQ(failures[0].level, tq_core::log::Level::Warn);
  EXPECT_EQ(failures[0].field("error"),
            "dependency 'odoo sync transport' unavailable: HTTP 503: busy");
  EXPECT_EQ(failures[2].level, tq_core::log::Level::Error);
  EXPECT_EQ(failures[2].field("error"), "dependency 'storage' unavailable: disk I/O error");
  EXPECT_EQ(scheduler_lines(), 3u);
}

// Throws from its first run; every later run succeeds, the second with Once.
class ThrowingJob final : public Job {
 public:
  std::string name() const override { return "throwing-job"; }
  Schedule schedule() override { return runs_ < 2 ? Schedule{kOneMs} : Schedule{Once{}}; }
  asio::awaitable<Result<void>> run() override {
    if (++runs_ == 1) throw std::runtime_error("out of luck");
    co_return kOk;
  }
  int runs() const { return runs_; }

 private:
  int runs_ = 0;
};

TEST_F(SchedulerTest, ARunThatThrowsIsLoggedAndTheJobKeepsItsSchedule) {
  auto job = std::make_shared<ThrowingJob>();
  auto handle = scheduler_.spawn(job);
  io_.run();
  EXPECT_EQ(job->runs(), 2);
  const auto thrown = log_->with_message("scheduled job run ended by an exception");
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_EQ(thrown[0].level, tq_core::log::Level::Error);
  EXPECT_EQ(thrown[0].target, "tq_scheduler");
  EXPECT_EQ(thrown[0].field("job"), "throwing-job");
  EXPECT_EQ(thrown[0].field("error"), "out of luck");
  run(io_, handle->shutdown());
}

TEST_F(SchedulerTest, ShutdownWhileWaitingEndsTheTaskAndASecondShutdownReturnsAtOnce) {
  auto job = std::make_shared<FakeJob>(std::vector<FakeJob::Step>{{kOk, kAnHour}});
  auto handle = scheduler_.spawn(job);
  poll(io_);
  ASSERT_EQ(job->runs(), 1);

  run(io_, handle->shutdown());
  const auto cancelled = log_->with_message("scheduled job cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].level, tq_core::log::Level::Debug);
  EXPECT_EQ(cancelled[0].field("job"), "fake-job");
  run(io_, handle->shutdown());
  io_.restart();
  EXPECT_EQ(io_.run(), 0u) << "nothing of the job is left to run";
  EXPECT_EQ(job->runs(), 1);
}

TEST_F(SchedulerTest, ShutdownDuringARunWaitsForTheRunAndStartsNoOther) {
  tq_core::async::Notify gate;
  auto job = std::make_shared<FakeJob>(std::vector<FakeJob::Step>{{kOk, kAnHour}}, &gate);
  auto handle = scheduler_.spawn(job);
  poll(io_);
  ASSERT_EQ(job->runs(), 1);

  OutcomeOf<void> shutdown;
  start(io_.get_executor(), handle->shutdown(), shutdown);
  poll(io_);
  EXPECT_FALSE(shutdown.done) << "the run in progress is not interrupted";
  gate.notify_one();
  poll(io_);
  EXPECT_TRUE(shutdown.succeeded());
  EXPECT_EQ(job->runs(), 1);
}

TEST(Scheduler, JobsOnTheRuntimeRunSideBySideEachOneRunAtATime) {
  tq_core::async::Runtime runtime(tq_core::async::Runtime::Options{.workers = 4});
  Scheduler scheduler(runtime);
  std::vector<std::shared_ptr<FakeJob>> jobs;
  std::vector<std::shared_ptr<JobHandle>> handles;
  for (int i = 0; i < 3; ++i) {
    jobs.push_back(std::make_shared<FakeJob>(std::vector<FakeJob::Step>{{kOk, kOneMs}}));
    handles.push_back(scheduler.spawn(jobs.back()));
  }
  for (const auto& job : jobs)
    while (job->runs() < 3) std::this_thread::yield();

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    runtime.block_on(handles[i]->shutdown());
    const int runs = jobs[i]->runs();
    runtime.block_on(handles[i]->shutdown());
    EXPECT_EQ(jobs[i]->runs(), runs) << "a run started after shutdown returned";
  }
  runtime.stop();
  for (const auto& job : jobs) EXPECT_FALSE(job->overlapped());
}

}  // namespace
}  // namespace tq_scheduler
