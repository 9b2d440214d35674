#pragma once

// The shell's operating-system calls for starting and stopping the agent (the counterparts of a
// detached process creation and the system's taskkill), one implementation per system
// (platform/linux/).

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace tolvenar_desktop::platform {

// The full path of this program's executable; on failure the system error's text.
std::expected<std::filesystem::path, std::string> current_executable();

// Starts `program` without arguments, detached from this process: in a session of its own, with
// standard input and output on /dev/null, no other descriptor of this process, and this
// process's environment as it was given (without the web engine's switches, see
// engine_environment.hpp) and working folder. It is not this process's child (nothing is left to
// reap) and outlives it. Success means only that the program was started; a program that cannot
// be started gives the system error's text ("No such file or directory (os error 2)").
std::expected<void, std::string> spawn_detached(const std::filesystem::path& program);

// Stops the process that serves the local socket at `socket_path`, as the kernel reports the
// listener: only when it runs as this user and is `program`. SIGTERM first, SIGKILL after
// `grace`; returns once it has ended. Nothing listening at the path counts as stopped. Never
// touches another process, whatever its name.
std::expected<void, std::string> stop_socket_server(const std::filesystem::path& socket_path,
                                                    const std::filesystem::path& program,
                                                    std::chrono::milliseconds grace);

}  // namespace tolvenar_desktop::platform
