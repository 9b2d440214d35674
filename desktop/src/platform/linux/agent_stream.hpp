#pragma once

// What an agent connection talks over on Linux: the agent's Unix socket. Its Windows twin of the
// same name holds the pipe; the build puts the system's own folder on the core's include path,
// so that the connection's common part (platform/agent_connection.cpp) is written once.

#include <asio/local/stream_protocol.hpp>

#include "platform/agent_connection.hpp"

namespace tolvenar_desktop::platform {

struct AgentConnection::Stream {
  asio::local::stream_protocol::socket transport;
};

}  // namespace tolvenar_desktop::platform
