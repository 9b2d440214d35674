#pragma once

// The agent's end of the IPC protocol: the endpoint (which is also the single-instance test), the
// accept loop and the per-connection handler that hands each request to the RequestHandler.
// The endpoint itself is the platform's (tq_agentd/ipc_listener.hpp of include/linux or
// include/windows): a Unix stream socket on Linux, the named pipe on Windows.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "tq_agentd/request_handler.hpp"
#include "tq_core/async/cancellation.hpp"
#include "tq_core/diag.hpp"

namespace tq_agentd::ipc_server {

inline constexpr std::string_view kLogTarget = "tq_agentd::ipc_server";

// The error of creating the endpoint.
class IpcServerError {
 public:
  enum class Kind : std::uint8_t { AlreadyRunning, Io };

  static IpcServerError already_running() { return IpcServerError(Kind::AlreadyRunning, {}, {}); }
  // `message` names what failed and ends with the system's text.
  static IpcServerError io(std::error_code code, std::string message) {
    return IpcServerError(Kind::Io, code, std::move(message));
  }

  Kind kind() const { return kind_; }
  const std::error_code& io_error() const { return code_; }

  // "another tolvenar-agentd instance is already running", "failed to start the IPC server: {}".
  std::string to_string() const;
  // AlreadyRunning, or Io(IoError { code: 13, message: "..." }).
  void debug(tq_core::diag::Formatter& f) const;

  friend bool operator==(const IpcServerError&, const IpcServerError&) = default;

 private:
  IpcServerError(Kind kind, std::error_code code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  Kind kind_;
  std::error_code code_;
  std::string message_;
};

// The memory that the request frames of all connections of one server may hold at once, beyond
// each frame's first 16 KiB (which every connection has of its own: at most 256 × 16 KiB). A
// frame whose body would need more is refused and its connection closed; one WARN ("IPC requests
// in flight reached their memory budget; closing the connections that ask for more", field
// `limit`) marks the first refusal until the budget has been wholly given back. Safe from any
// thread.
class RequestBudget {
 public:
  explicit RequestBudget(std::size_t limit) : limit_(limit) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Takes `bytes` when they fit; false (and nothing taken) when they do not.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> refusing_{false};
};

inline constexpr std::size_t kRequestBudgetBytes = 64 * 1024 * 1024;

// What local clients may hold of the agent. A connection is closed when it sends nothing for
// `idle` between requests, or when a frame (a request it sends, or the reply it should read) has
// not moved whole within `frame` of its first byte; the time the agent spends on a request does
// not count. Beyond `max_connections` open at once, a new connection is closed as soon as it is
// accepted. `request_memory` is shared by every copy of these limits, so one server's
// connections draw on one budget (none: requests are not held to one).
struct ConnectionLimits {
  std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
  std::chrono::steady_clock::duration frame = std::chrono::seconds(10);
  std::size_t max_connections = 256;
  std::shared_ptr<RequestBudget> request_memory =
      std::make_shared<RequestBudget>(kRequestBudgetBytes);
};

}  // namespace tq_agentd::ipc_server

// The platform's endpoint: Listener, InstanceLock, bind_at and handle_connection.
#include "tq_agentd/ipc_listener.hpp"  // IWYU pragma: export

namespace tq_agentd::ipc_server {

// Creates the agent's endpoint. Another agent holding it is AlreadyRunning; every other failure
// is Io.
std::expected<Listener, IpcServerError> bind();

// Accepts clients until `shutdown` is cancelled, each served by handle_connection as a task of
// its own. On shutdown it logs "IPC server shutting down", closes the endpoint and returns;
// connections being served are not told and go on. Accept failures are logged (WARN "IPC
// accept failed") and retried after a pause (AcceptBackoff). While `limits.max_connections` are
// open, new ones are closed at once (WARN "IPC connection limit reached; refusing connections"
// when that begins). Never fails.
//
// Runs on any executor. The accept loop takes a strand of its own, and each connection a new
// strand of the same pool (a strand of a thread pool or an io_context is looked through, so
// connections of an agent on Runtime::executor() still run in parallel).
asio::awaitable<void> serve(Listener listener, std::shared_ptr<RequestHandler> handler,
                            tq_core::async::CancellationToken shutdown,
                            ConnectionLimits limits = {});

// The pause after a failed accept: 100 ms, doubling up to 1 s; back to 100 ms after an accept
// succeeds. Keeps a persistent failure (no file descriptors left) from spinning a core.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kLongest{1000};

  std::chrono::milliseconds next();
  void reset() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

}  // namespace tq_agentd::ipc_server
