#pragma once

// Helpers for driving coroutines from tests: start one with a cancellation signal attached, look
// at how it ended, and run a context until everything ready has run.

#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/system_error.hpp>

namespace tq_core::testing {

// How a started coroutine ended: not yet, with a value, or with an error code.
template <typename T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
  std::error_code error;

  bool aborted() const { return done && error == asio::error::operation_aborted; }
  bool succeeded() const { return done && !error; }
};

struct Unit {};

template <typename T>
using OutcomeOf = Outcome<std::conditional_t<std::is_void_v<T>, Unit, T>>;

// Starts `op` on `ex`; `signal` (if given) can cancel it. The outcome must outlive the coroutine.
template <typename Executor, typename T>
void start(Executor ex, asio::awaitable<T> op, OutcomeOf<T>& out,
           asio::cancellation_signal* signal = nullptr) {
  auto record = [&out](std::exception_ptr e, auto... value) {
    out.done = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const asio::system_error& error) {
        out.error = error.code();
      }
      return;
    }
    if constexpr (sizeof...(value) == 0)
      out.value.emplace();
    else
      out.value.emplace(std::move(value)...);
  };
  if (signal)
    asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(signal->slot(), record));
  else
    asio::co_spawn(ex, std::move(op), record);
}

// Runs whatever is ready. Unlike io_context::poll alone, it also works after an earlier call ran
// out of work (which leaves the context stopped).
inline void poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs `op` on `io` until it has finished, letting whatever else is ready run meanwhile, and
// returns its value or rethrows its exception.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  // The value travels through a wrapper coroutine, so that results without a default
  // constructor (co_spawn's completion needs one) can be returned too.
  std::optional<std::conditional_t<std::is_void_v<T>, Unit, T>> out;
  std::exception_ptr failure;
  bool done = false;
  auto wrapper = [&]() -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.emplace();
    } else {
      out.emplace(co_await std::move(op));
    }
  };
  asio::co_spawn(io, wrapper(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Runs `op` to its end on the calling thread's own io_context and returns its value or rethrows
// its exception.
template <typename T>
T run(asio::awaitable<T> op) {
  // The context lives as long as the thread. Work on other threads (a blocking pool) holds the
  // context's executor until a moment after it handed back the result: co_spawn releases that
  // hold only after posting the completion, so a context destroyed when the result arrives can be
  // touched after its end (on Windows the pool thread then wakes a closed completion port and
  // ends the process with "pqcs: Invalid handle").
  thread_local asio::io_context io;
  // Drained, so that nothing of this run is left for the next.
  struct Drain {
    asio::io_context& io;
    ~Drain() {
      io.restart();
      io.run();
    }
  } drain{io};
  return run(io, std::move(op));
}

}  // namespace tq_core::testing
