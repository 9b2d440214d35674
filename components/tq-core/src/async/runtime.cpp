#include "tq_core/async/runtime.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace tq_core::async {

// Declared in this order so that the workers and the event loop, whose coroutines may still hand
// work to the blocking pool or to each other while they are torn down, go first.
struct Runtime::Pools {
  Pools(std::size_t workers, std::size_t blocking_threads, bool event_loop)
      : blocking(blocking_threads), worker_count(workers), workers(workers) {
    // A pool of one thread is told so, and then hands no completion on to another thread.
    if (event_loop) loop.emplace(1);
  }

  asio::thread_pool blocking;
  std::size_t worker_count;
  asio::thread_pool workers;
  std::optional<asio::thread_pool> loop;
};

namespace {

std::size_t processors() {
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : pools_(std::make_unique<Pools>(options.workers == 0 ? processors() : options.workers,
                                     std::max<std::size_t>(1, options.blocking_threads),
                                     options.event_loop)) {}

Runtime::~Runtime() {
  stop();
}

asio::any_io_executor Runtime::executor() const {
  return asio::make_strand(pools_->workers.get_executor());
}

asio::any_io_executor Runtime::blocking_executor() const {
  return pools_->blocking.get_executor();
}

asio::any_io_executor Runtime::event_loop_executor() const {
  if (!pools_->loop) return executor();
  return asio::make_strand(pools_->loop->get_executor());
}

std::size_t Runtime::worker_count() const {
  return pools_->worker_count;
}

void Runtime::run_to_end(asio::awaitable<void> main) {
  asio::co_spawn(executor(), std::move(main), asio::use_future).get();
}

void Runtime::stop() {
  pools_->workers.stop();
  if (pools_->loop) pools_->loop->stop();
  pools_->workers.join();
  if (pools_->loop) pools_->loop->join();
  pools_->blocking.stop();
  pools_->blocking.join();
}

}  // namespace tq_core::async
