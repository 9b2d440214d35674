#pragma once

// The shell's operating-system calls for starting and stopping the agent (a detached process
// creation, and a stop aimed at the one process that serves the agent's endpoint), one
// implementation per system (platform/linux/, platform/windows/).

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace tolvenar_desktop::platform {

// The full path of this program's executable; on failure the system error's text.
std::expected<std::filesystem::path, std::string> current_executable();

// Starts `program` without arguments, detached from this process, with this process's working
// folder and the environment it was given. It outlives this process, and nothing of it is kept
// (no handle, nothing to reap). Success means only that the program was started; a program that
// cannot be started gives the system error's text ("No such file or directory (os error 2)").
// On Linux: in a session of its own, standard streams on /dev/null, no other descriptor of this
// process, and without the web engine's switches (engine_environment.hpp). On Windows: creation
// flags CREATE_NO_WINDOW | DETACHED_PROCESS, nothing inherited.
std::expected<void, std::string> spawn_detached(const std::filesystem::path& program);

// Stops the process that serves the agent's endpoint (the socket or pipe at `endpoint`), as the
// system reports the server: only when it runs as this user and is `program`. It is asked to
// stop in order first and ended by force once `grace` has passed (Linux: SIGTERM, then SIGKILL;
// Windows: WM_CLOSE to its hidden window, then TerminateProcess); returns once it has ended.
// Nothing serving the endpoint counts as stopped. Never touches another process, whatever its
// name. Failures begin "could not stop the Tolvenar agent: ".
std::expected<void, std::string> stop_endpoint_server(const std::filesystem::path& endpoint,
                                                      const std::filesystem::path& program,
                                                      std::chrono::milliseconds grace);

}  // namespace tolvenar_desktop::platform
