#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tq_core::async {

// The agent's asynchronous runtime: one pool of workers that runs the coroutines (one thread per
// processor) and one pool for blocking work (database, credential store), which coroutines reach
// through run_blocking (tq_core/async/blocking.hpp). Built once in main and destroyed last.
class Runtime {
 public:
  // Threads of the blocking pool unless told otherwise. Blocking calls are short (a database
  // statement, a credential lookup); this many lets storage and credential work proceed side by
  // side. HTTP waits on the workers' event loop and takes none of them.
  static constexpr std::size_t kDefaultBlockingThreads = 16;

  struct Options {
    std::size_t workers = 0;  // 0: one per processor
    std::size_t blocking_threads = kDefaultBlockingThreads;
    // A thread of its own that drives one event loop (see event_loop_executor).
    bool event_loop = false;
  };

  Runtime();
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops and joins both pools. Must not run on one of the runtime's own threads.
  ~Runtime();

  // A new strand of the workers on every call. A coroutine started on it runs one step at a time
  // wherever it resumes, which per-operation cancellation (the `||` operators) relies on: the
  // cancellation is then never emitted while the coroutine runs on another thread.
  asio::any_io_executor executor() const;
  asio::any_io_executor blocking_executor() const;
  // A new strand of the event loop's one thread, or of the workers without Options::event_loop.
  // For work whose steps are short and whose latency counts, such as a local server's
  // connections: among several workers every completion hands the event loop on to another
  // thread and wakes it, while a loop of one thread runs its completions itself.
  asio::any_io_executor event_loop_executor() const;
  std::size_t worker_count() const;

  // Runs `main` on the workers and blocks the calling thread until it has finished; its result is
  // returned and its exception rethrown here.
  template <typename T>
  T block_on(asio::awaitable<T> main) {
    std::optional<T> result;
    run_to_end(store_result(std::move(main), result));
    return std::move(*result);
  }
  void block_on(asio::awaitable<void> main) { run_to_end(std::move(main)); }

  // Orderly end: the workers stop first, so that no new blocking work arrives, then the blocking
  // pool; returns when the handlers that were running have finished. Work still queued and
  // coroutines still waiting never run again; they are destroyed with the runtime. Idempotent.
  void stop();

 private:
  template <typename T>
  static asio::awaitable<void> store_result(asio::awaitable<T> main, std::optional<T>& out) {
    out.emplace(co_await std::move(main));
  }
  void run_to_end(asio::awaitable<void> main);

  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace tq_core::async
