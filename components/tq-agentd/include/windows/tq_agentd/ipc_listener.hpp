#pragma once

// The agent's endpoint on Windows: the named pipe \\.\pipe\tolvenar-orlune-agentd.sock, whose
// instances only this user (and the system account) may open or create. The first instance is
// created with FILE_FLAG_FIRST_PIPE_INSTANCE, so a second agent cannot create the pipe while the
// first holds it. Beside it the agent holds a named mutex in the session's namespace for its
// whole life, the single-instance test that also holds where the first-instance flag is not
// honoured (Wine). Included by tq_agentd/ipc_server.hpp.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tq_ipc/named_pipe.hpp"
#include "tq_platform/unique_handle.hpp"

namespace tq_agentd::ipc_server {

// The single-instance mutex. Released, it gives the name up.
class InstanceLock {
 public:
  InstanceLock() = default;

  // For the agent's last step: leaves the mutex to the end of the process, so that nothing this
  // process still does can overlap with a second agent.
  void hold_until_exit() noexcept;

 private:
  friend class Listener;
  explicit InstanceLock(tq_platform::UniqueHandle mutex) : mutex_(std::move(mutex)) {}

  tq_platform::UniqueHandle mutex_;
};

// The bound endpoint: the first pipe instance, waiting for the first client, and the instance
// mutex. Released, it closes both, the pipe first, unless the mutex was taken out before.
class Listener {
 public:
  const std::wstring& path() const { return path_; }

  // Takes the instance mutex out of the listener, so that it can outlive the accept loop.
  InstanceLock take_instance_lock() noexcept;

 private:
  friend std::expected<Listener, IpcServerError> bind_at(std::string_view);
  friend asio::awaitable<void> serve(Listener, std::shared_ptr<RequestHandler>,
                                     tq_core::async::CancellationToken, ConnectionLimits);

  Listener(tq_platform::UniqueHandle pipe, tq_platform::UniqueHandle mutex, std::wstring path)
      : mutex_(std::move(mutex)), pipe_(std::move(pipe)), path_(std::move(path)) {}
  // Hands the first instance to the accept loop.
  void* release_pipe() noexcept;

  // The pipe goes before the name it is guarded by: members end in the reverse order.
  tq_platform::UniqueHandle mutex_;
  tq_platform::UniqueHandle pipe_;
  std::wstring path_;
};

// The same as bind() for another endpoint name (the pipe \\.\pipe\<name>, the mutex
// Local\<name>).
std::expected<Listener, IpcServerError> bind_at(std::string_view endpoint_name);

// Serves one client on its connected pipe instance: reads request frames one after another,
// answers a request of another protocol version with the mismatch Error, hands every other
// request to `handler` and writes its reply. Ends silently at the first frame that cannot be read
// or reply that cannot be written, and when the client idles or stalls beyond `limits`. Runs on
// the instance's executor, which must run one step at a time (a strand).
asio::awaitable<void> handle_connection(tq_ipc::named_pipe::Stream pipe,
                                        std::shared_ptr<RequestHandler> handler,
                                        ConnectionLimits limits = {});

}  // namespace tq_agentd::ipc_server
