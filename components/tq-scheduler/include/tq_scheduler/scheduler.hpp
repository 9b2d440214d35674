#pragma once

#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tq_core/error.hpp"
#include "tq_scheduler/schedule.hpp"

namespace tq_core::async {
class Runtime;
}

namespace tq_scheduler {

// A named unit of recurring work. The scheduler's task holds a reference for its whole life, runs
// the job, then asks for its schedule, so a job may change its schedule between runs. A job never
// runs twice at once.
class Job {
 public:
  virtual ~Job() = default;
  // Used only in log fields.
  virtual std::string name() const = 0;
  // What to do after the run that just ended.
  virtual Schedule schedule() = 0;
  // One execution. A failure is logged and the job runs again at its next time.
  virtual asio::awaitable<tq_core::Result<void>> run() = 0;
};

// A started job.
class JobHandle {
 public:
  virtual ~JobHandle() = default;
  // Stops the job and returns once its task has ended. A run in progress is never interrupted:
  // the job stops at its next wait. Calling it again returns at once.
  virtual asio::awaitable<void> shutdown() = 0;
};

// Starts jobs, each as a task of its own; keeps no list of them (the caller keeps the handles).
//
// Asio has no ambient runtime, so the scheduler is given where its tasks run: each task takes
// one executor from the source, which must hand out a strand (or a single-threaded executor),
// because the wait between runs races a timer against the shutdown signal.
class Scheduler {
 public:
  using ExecutorSource = std::function<asio::any_io_executor()>;

  // Each job on its own strand of the runtime's workers.
  explicit Scheduler(const tq_core::async::Runtime& runtime);
  explicit Scheduler(ExecutorSource executors);

  // Runs `job` at once and then as its schedule says, until the schedule is Once or the handle
  // is shut down.
  std::shared_ptr<JobHandle> spawn(std::shared_ptr<Job> job) const;

 private:
  ExecutorSource executors_;
};

}  // namespace tq_scheduler
