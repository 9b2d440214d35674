#pragma once

namespace tq_agentd::ipc_server::detail {

// Whether the process at the other end of a connected local socket runs as our own user. False
// when the system cannot tell.
bool peer_is_current_user(int socket_fd);

}  // namespace tq_agentd::ipc_server::detail
