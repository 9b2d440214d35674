#include "glib_log.hpp"

namespace tq_agentd::logging::detail {

// No library of the Windows build logs through a hook of its own.
void forward_library_logs() {}

}  // namespace tq_agentd::logging::detail
