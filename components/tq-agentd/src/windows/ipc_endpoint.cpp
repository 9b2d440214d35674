// The endpoint's operating-system side on Windows: the first pipe instance and the instance
// mutex.

#include <utility>

#include <windows.h>

#include "tq_agentd/ipc_server.hpp"
#include "tq_core/io_error.hpp"
#include "tq_core/log.hpp"
#include "tq_core/wide_text.hpp"
#include "tq_ipc/endpoint.hpp"
#include "tq_platform/unique_handle.hpp"

namespace tq_agentd::ipc_server {
namespace {

IpcServerError io_error(std::error_code code) {
  return IpcServerError::io(code, tq_core::system_error_text(code));
}

// Windows answers a pipe that another process holds with access denied (the first-instance flag,
// or a descriptor that is not ours) and a pipe with no free instance with busy.
bool held_elsewhere(const std::error_code& code) {
  return code.value() == ERROR_ACCESS_DENIED || code.value() == ERROR_PIPE_BUSY;
}

// The pipe's name is machine-wide: a process of another user that made it first keeps this
// agent out, and the user learns who from the log where the system says. Opening it as a client
// writes nothing to it.
void log_foreign_holder(const std::wstring& path) {
  const tq_platform::UniqueHandle client(
      CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!client) return;
  const auto user = tq_ipc::named_pipe::server_user(client.get());
  if (user && !user->is_this_user)
    tq_core::log::error(kLogTarget, "the agent's pipe is held by a process of another user",
                        {{"account", user->account}});
}

}  // namespace

void InstanceLock::hold_until_exit() noexcept {
  // Not inheritable, and closed by the system with the process.
  (void)mutex_.release();
}

void* Listener::release_pipe() noexcept {
  return pipe_.release();
}

InstanceLock Listener::take_instance_lock() noexcept {
  return InstanceLock(std::move(mutex_));
}

std::expected<Listener, IpcServerError> bind() {
  return bind_at(tq_ipc::AGENT_ENDPOINT_NAME);
}

std::expected<Listener, IpcServerError> bind_at(std::string_view endpoint_name) {
  auto path = tq_ipc::named_pipe::pipe_path(endpoint_name);
  if (!path) return std::unexpected(io_error(path.error()));

  const std::wstring mutex_name = L"Local\\" + tq_core::text::to_wide(endpoint_name);
  tq_platform::UniqueHandle mutex(CreateMutexW(nullptr, FALSE, mutex_name.c_str()));
  const DWORD created = GetLastError();
  if (!mutex) {
    const std::error_code code(static_cast<int>(created), std::system_category());
    if (held_elsewhere(code)) return std::unexpected(IpcServerError::already_running());
    return std::unexpected(io_error(code));
  }
  if (created == ERROR_ALREADY_EXISTS) return std::unexpected(IpcServerError::already_running());

  auto pipe = tq_ipc::named_pipe::create_instance_handle(*path, true);
  if (!pipe) {
    mutex.reset();
    if (held_elsewhere(pipe.error())) {
      log_foreign_holder(*path);
      return std::unexpected(IpcServerError::already_running());
    }
    return std::unexpected(io_error(pipe.error()));
  }
  return Listener(tq_platform::UniqueHandle(*pipe), std::move(mutex), std::move(*path));
}

}  // namespace tq_agentd::ipc_server
