#include <algorithm>

#include <fmt/format.h>

#include "tq_agentd/ipc_server.hpp"
#include "tq_core/io_error.hpp"

namespace tq_agentd::ipc_server {

std::string IpcServerError::to_string() const {
  if (kind_ == Kind::AlreadyRunning) return "another tolvenar-agentd instance is already running";
  return fmt::format("failed to start the IPC server: {}", message_);
}

void IpcServerError::debug(tq_core::diag::Formatter& f) const {
  if (kind_ == Kind::AlreadyRunning) {
    f.raw("AlreadyRunning");
    return;
  }
  tq_core::diag::Tuple(f, "Io").field(tq_core::IoError{code_, message_}).finish();
}

std::chrono::milliseconds AcceptBackoff::next() {
  const auto pause = next_;
  next_ = std::min(next_ * 2, kLongest);
  return pause;
}

}  // namespace tq_agentd::ipc_server
