#pragma once

// Where the agent listens. Both programs name the endpoint with the same constant and find it
// with the same function; on Linux it is a Unix stream socket in a folder only the user can
// enter.

#include <chrono>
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

// How long the agent's orderly stop may take, whatever runs (a signal, the session's end, the
// desktop's restart): the agent holds itself to it, and the desktop waits that long before it
// forces an end.
inline constexpr std::chrono::seconds AGENT_STOP_BOUND{2};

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
  // $XDG_CACHE_HOME when absolute, else $HOME/.cache when $HOME is absolute.
  std::optional<std::filesystem::path> cache_home;

  static EndpointEnvironment current();
};

// The folder that holds the socket and the lock, the first of these that is the user's own and
// open to nobody else (whoever can write to it could hold the lock and stand in for the agent):
// 1. $XDG_RUNTIME_DIR, when set and absolute, a folder of the user that neither its group nor
//    others can write to;
// 2. `<temp_root>/tolvenar-orlune-<uid>`, created with mode 0700 when missing, a real folder
//    (not a symbolic link) of the user that nobody else can enter;
// 3. `<cache_home>/tolvenar/orlune/runtime`, created the same way and held to the same checks,
//    for when another user has taken the name in the shared temporary folder.
// A folder passed over is logged (WARN, target tq_ipc::endpoint, "socket folder is not
// private; passing over it", fields `path` and `reason`). When none passes, the error names why
// the last one was refused.
std::expected<std::filesystem::path, EndpointError> endpoint_dir(
    const EndpointEnvironment& env = EndpointEnvironment::current());

// endpoint_dir() / AGENT_ENDPOINT_NAME.
std::expected<std::filesystem::path, EndpointError> agent_socket_path(
    const EndpointEnvironment& env = EndpointEnvironment::current());

// The lock file that goes with a socket path: the same folder, AGENT_LOCK_NAME.
std::filesystem::path lock_path_for(const std::filesystem::path& socket_path);

}  // namespace tq_ipc
