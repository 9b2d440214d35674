#pragma once

// The operating-system side of a connection to the agent's socket that both programs need: who
// is at the other end, and a client socket that no started program inherits.

#include <filesystem>
#include <optional>
#include <system_error>

#include <asio/local/stream_protocol.hpp>

namespace tq_ipc {

// The process at the other end of a connected local socket, as the kernel recorded it when the
// connection was made.
struct PeerCredentials {
  int pid = 0;
  unsigned uid = 0;
  friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;
};

// None when the system cannot tell.
std::optional<PeerCredentials> peer_credentials(int socket_fd);

// The user this process runs as (its effective uid), which a trusted peer must share.
unsigned current_user_id();

// Opens `socket` as a new local stream socket, close-on-exec (a program this process starts
// inherits no connection to the agent) and non-blocking.
std::error_code open_client_socket(asio::local::stream_protocol::socket& socket);

// One attempt to connect a socket from open_client_socket to the listener at `path`, without
// waiting. A listener whose queue of connections is full answers asio::error::would_block, and
// then nothing is connected: the caller may try again. (Asio's own connect would wait for the
// socket to become writable, which an unconnected local socket is at once, and report it
// connected.)
std::error_code connect_client_socket(asio::local::stream_protocol::socket& socket,
                                      const std::filesystem::path& path);

}  // namespace tq_ipc
