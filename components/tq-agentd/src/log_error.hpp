#pragma once

#include <string>
#include <string_view>

#include "tq_core/error.hpp"
#include "tq_core/log.hpp"

namespace tq_agentd::detail {

// The one way a service or task logs a failure: ERROR, target tq_agentd, the error's display text.
inline void log_error(std::string_view message, const tq_core::DomainError& error) {
  const std::string text = error.to_string();
  tq_core::log::error("tq_agentd", message, {{"error", text}});
}

}  // namespace tq_agentd::detail
