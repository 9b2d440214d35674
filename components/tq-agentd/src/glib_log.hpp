#pragma once

namespace tq_agentd::logging::detail {

// Routes the log messages of the libraries the agent links into the process-wide log.
void forward_library_logs();

}  // namespace tq_agentd::logging::detail
