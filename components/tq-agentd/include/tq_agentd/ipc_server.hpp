#pragma once

// The agent's end of the IPC protocol: the endpoint (which is also the single-instance test), the
// accept loop and the per-connection handler that hands each request to the RequestHandler.
//
// On Linux the endpoint is a Unix stream socket (tq_ipc::agent_socket_path) with mode 0600. The
// single instance is an exclusive flock on the lock file beside it; whoever holds the lock
// removes a stale socket file left by a killed agent and binds a fresh one. A peer whose uid is
// not the agent's is disconnected before anything is read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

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

// The single-instance lock and the socket file it guards (only the holder may touch that file).
// Released, it removes the socket file and then gives up the lock.
class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  ~InstanceLock();

  // For the agent's last step: removes the socket file now and leaves the lock to the end of the
  // process, which releases it with the process's descriptors, so that nothing this process still
  // does can overlap with a second agent.
  void hold_until_exit() noexcept;

 private:
  friend class Listener;
  InstanceLock(int fd, std::filesystem::path socket_path)
      : fd_(fd), socket_path_(std::move(socket_path)) {}
  void reset() noexcept;

  int fd_ = -1;
  std::filesystem::path socket_path_;
};

// What one local client may hold of the agent. A connection is closed when it sends nothing for
// `idle` between requests, or when a frame it sends (or the reply it should read) moves no byte
// for `stalled`; the time the agent spends on a request does not count. Beyond
// `max_connections` open at once, a new connection is closed as soon as it is accepted.
struct ConnectionLimits {
  std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
  std::chrono::steady_clock::duration stalled = std::chrono::seconds(10);
  std::size_t max_connections = 256;
};

// The bound endpoint: the listening socket, the instance lock and the socket file. Released, it
// removes the socket file and then gives up the lock, unless the lock was taken out before.
class Listener {
 public:
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  const std::filesystem::path& path() const { return path_; }

  // Takes the instance lock out of the listener, so that it can outlive the accept loop: the
  // endpoint then stops taking connections at the stop while the single instance lasts.
  InstanceLock take_instance_lock() noexcept;

 private:
  friend std::expected<Listener, IpcServerError> bind_at(const std::filesystem::path&);
  friend asio::awaitable<void> serve(Listener, std::shared_ptr<RequestHandler>,
                                     tq_core::async::CancellationToken, ConnectionLimits);

  Listener(int socket_fd, int lock_fd, std::filesystem::path path)
      : socket_fd_(socket_fd), lock_fd_(lock_fd), path_(std::move(path)) {}
  void reset() noexcept;
  // Hands the listening socket to the accept loop.
  int release_socket() noexcept;

  int socket_fd_ = -1;
  int lock_fd_ = -1;
  std::filesystem::path path_;
};

// Creates the endpoint at tq_ipc::agent_socket_path(). Another agent holding the lock is
// AlreadyRunning; every other failure is Io.
std::expected<Listener, IpcServerError> bind();
// The same at a given socket path (its lock file beside it).
std::expected<Listener, IpcServerError> bind_at(const std::filesystem::path& socket_path);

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

// Serves one client: reads request frames one after another, answers a request of another
// protocol version with the mismatch Error, hands every other request to `handler` and writes
// its reply. Ends silently at the first frame that cannot be read or reply that cannot be
// written, when the client idles or stalls beyond `limits`, and at once for a peer of another
// user. Runs on the socket's executor, which must run one step at a time (a strand).
asio::awaitable<void> handle_connection(asio::local::stream_protocol::socket socket,
                                        std::shared_ptr<RequestHandler> handler,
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
