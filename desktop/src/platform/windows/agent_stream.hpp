#pragma once

// What an agent connection talks over on Windows: the agent's named pipe (see the Linux twin of
// the same name).

#include "platform/agent_connection.hpp"
#include "tq_ipc/named_pipe.hpp"

namespace tolvenar_desktop::platform {

struct AgentConnection::Stream {
  tq_ipc::named_pipe::Stream transport;
};

}  // namespace tolvenar_desktop::platform
