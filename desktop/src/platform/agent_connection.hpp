#pragma once

// One connection to the agent's endpoint, made for one request: the Unix socket on Linux, the
// named pipe on Windows (platform/<system>/: the stream in agent_stream.hpp, the open in
// agent_connection.cpp). What is said over it and what its failures read as is the agent
// client's (ipc_client/).
//
// Open, exchange and close on one strand (see ipc_client.hpp).

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tq_ipc/codec.hpp"

namespace tolvenar_desktop::platform {

// The agent's endpoint as the agent binds it (the socket's path, or the pipe's path), found
// afresh for every request; on failure the reason's text.
std::expected<std::filesystem::path, std::string> agent_endpoint();

class AgentConnection {
 public:
  struct Failure {
    // The connection was not made within the limit; else `reason` says why it was refused.
    bool timed_out = false;
    // The system's text, or why the peer was refused ("the process at the pipe runs as ...").
    std::string reason;
  };

  // Connects within `limit` and makes sure that the process at the other end runs as this user
  // before anything is written: the endpoint's name is known to every user.
  static asio::awaitable<std::expected<AgentConnection, Failure>> open(
      const std::filesystem::path& endpoint, std::chrono::milliseconds limit);

  AgentConnection(AgentConnection&&) noexcept;
  AgentConnection& operator=(AgentConnection&&) noexcept;
  ~AgentConnection();

  // Writes one frame with `body`, then reads one frame and hands back its body.
  asio::awaitable<tq_ipc::IpcResult<std::string>> exchange(std::string body);
  // Ends the connection: what the exchange waits for, and every step it takes after, fails.
  void close();

  struct Stream;

 private:
  explicit AgentConnection(std::unique_ptr<Stream> stream);
  std::unique_ptr<Stream> stream_;
};

}  // namespace tolvenar_desktop::platform
