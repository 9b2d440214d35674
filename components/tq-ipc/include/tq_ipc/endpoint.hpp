#pragma once

// Where the agent listens. Both programs name the endpoint with the same constant and find it
// with the same function; on Linux it is a Unix stream socket in a folder only the user can
// enter.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tq_ipc {

inline constexpr std::string_view AGENT_PIPE_NAME = "tolvenar-orlune-agentd";
// AGENT_PIPE_NAME formatted into "{}.sock".
inline constexpr std::string_view AGENT_ENDPOINT_NAME = "tolvenar-orlune-agentd.sock";
// The agent's single-instance lock, beside the socket.
inline constexpr std::string_view AGENT_LOCK_NAME = "tolvenar-orlune-agentd.lock";

// A failure of the operating system, with its error and a text naming what failed where.
struct EndpointError {
  std::error_code code;
  std::string message;
  const std::string& to_string() const { return message; }
};

// What the socket's folder is chosen from (the environment, as a value so tests can vary it).
struct EndpointEnvironment {
  std::optional<std::string> runtime_dir;  // $XDG_RUNTIME_DIR
  std::filesystem::path temp_root = "/tmp";
  unsigned user_id = 0;

  static EndpointEnvironment current();
};

// The folder that holds the socket and the lock: $XDG_RUNTIME_DIR when it is set and absolute
// (the session manager made it, private to the user); otherwise `<temp_root>/tolvenar-orlune-
// <uid>`, created with mode 0700 when missing. A fallback folder that is not a real directory
// (a symbolic link, a file), is owned by another user or can be entered by others is refused:
// whoever controls it could stand in for the agent.
std::expected<std::filesystem::path, EndpointError> endpoint_dir(
    const EndpointEnvironment& env = EndpointEnvironment::current());

// endpoint_dir() / AGENT_ENDPOINT_NAME.
std::expected<std::filesystem::path, EndpointError> agent_socket_path(
    const EndpointEnvironment& env = EndpointEnvironment::current());

// The lock file that goes with a socket path: the same folder, AGENT_LOCK_NAME.
std::filesystem::path lock_path_for(const std::filesystem::path& socket_path);

}  // namespace tq_ipc
