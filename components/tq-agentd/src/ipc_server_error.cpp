#include <algorithm>

#include <fmt/format.h>

#include "tq_agentd/ipc_server.hpp"
#include "tq_core/io_error.hpp"
#include "tq_core/log.hpp"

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

namespace tq_agentd::ipc_server {

bool RequestBudget::take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - std::min(held, limit_)) {
      if (!refusing_.exchange(true, std::memory_order_relaxed))
        tq_core::log::warn(kLogTarget,
                           "IPC requests in flight reached their memory budget; closing the "
                           "connections that ask for more",
                           {{"limit", static_cast<std::uint64_t>(limit_)}});
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void RequestBudget::give_back(std::size_t bytes) {
  // A flood is one stretch until every byte it held is back: one WARN for it, not one per frame.
  if (held_.fetch_sub(bytes, std::memory_order_relaxed) == bytes)
    refusing_.store(false, std::memory_order_relaxed);
}

}  // namespace tq_agentd::ipc_server
