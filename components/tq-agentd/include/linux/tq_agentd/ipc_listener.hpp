#pragma once

// The agent's endpoint on Linux: a Unix stream socket (tq_ipc::agent_socket_path) with mode 0600.
// The single instance is an exclusive flock on the lock file beside it; whoever holds the lock
// removes a stale socket file left by a killed agent and binds a fresh one. A peer whose uid is
// not the agent's is disconnected before anything is read. Included by tq_agentd/ipc_server.hpp.

#include <expected>
#include <filesystem>
#include <memory>

#include <asio/local/stream_protocol.hpp>

namespace tq_agentd::ipc_server {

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

// The same as bind() at a given socket path (its lock file beside it).
std::expected<Listener, IpcServerError> bind_at(const std::filesystem::path& socket_path);

// Serves one client: reads request frames one after another, answers a request of another
// protocol version with the mismatch Error, hands every other request to `handler` and writes
// its reply. Ends silently at the first frame that cannot be read or reply that cannot be
// written, when the client idles or stalls beyond `limits`, and at once for a peer of another
// user. Runs on the socket's executor, which must run one step at a time (a strand).
asio::awaitable<void> handle_connection(asio::local::stream_protocol::socket socket,
                                        std::shared_ptr<RequestHandler> handler,
                                        ConnectionLimits limits = {});

}  // namespace tq_agentd::ipc_server
