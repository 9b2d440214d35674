#pragma once

// The agent's endpoint on Windows: a named pipe in the machine's pipe name space. For Windows
// sources only. The server side creates pipe instances and waits for a client on each; the
// client side opens the pipe, waiting for a free instance when every one is taken.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/windows/stream_handle.hpp>

#include "tq_ipc/endpoint.hpp"

namespace tq_ipc::named_pipe {

using Stream = asio::windows::stream_handle;

// The window class of the agent's hidden top-level window. It is there for the session's end
// (a windowless program gets no console event at logoff or shutdown) and takes WM_CLOSE as a
// request for the orderly stop; the desktop finds the agent's window by this class and the
// process id of the pipe's server.
inline constexpr wchar_t AGENT_WINDOW_CLASS[] = L"TolvenarOrluneAgentd";

// "\\.\pipe\" and the endpoint name; a name holding a NUL cannot be a pipe path.
std::expected<std::wstring, std::error_code> pipe_path(std::string_view endpoint_name);

// One server instance of the pipe at `path`: duplex, overlapped, byte mode, remote clients refused,
// any number of instances, 512-byte buffers, not inheritable. Its security descriptor lets only
// the user this process runs as (and the system account) open or create instances, so no other
// user of the machine can connect, nor create the pipe first to stand in for the agent. `first`
// adds FILE_FLAG_FIRST_PIPE_INSTANCE: creation then fails with access denied when any process
// has a pipe of that name already (the single-instance test).
std::expected<Stream, std::error_code> create_instance(const asio::any_io_executor& executor,
                                                       const std::wstring& path, bool first);
// The same instance as a bare handle that no executor owns yet (for one made before the code that
// serves it runs); the caller closes it, or hands it to an executor with adopt().
std::expected<void*, std::error_code> create_instance_handle(const std::wstring& path, bool first);
// A stream on `executor` that owns `handle` (closed here when that fails).
std::expected<Stream, std::error_code> adopt(const asio::any_io_executor& executor, void* handle);

// Waits until a client has connected to `instance` (a client that came before the wait counts).
// Cancelling the waiting coroutine (or its branch of a `||`) ends the wait with
// operation_aborted.
asio::awaitable<std::error_code> wait_for_client(Stream& instance);

// The id of the process that serves the client end `pipe` (GetNamedPipeServerProcessId).
std::expected<unsigned long, std::error_code> server_process_id(void* pipe);

// The user that runs the process serving the client end `pipe`.
struct ServerUser {
  bool is_this_user = false;
  std::string account;  // "DOMAIN\name", else the text of its SID
};
// None when the system cannot tell: no server process id, or the process or its token cannot be
// opened (as for another user's process, whose access list keeps this one out).
std::optional<ServerUser> server_user(void* pipe);

// Whether the process that serves the client end `pipe` runs as the user this process runs as,
// asked before anything is written: the pipe's name is machine-wide, and another user who made
// it first would read what we send. On refusal, the reason, worded to follow the connection
// failure's text: "the process at the pipe runs as <account>, not as this user", or "the system
// cannot tell who runs the process at the pipe".
std::expected<void, std::string> check_server_user(void* pipe);

// Opens the pipe at `path` as a client. While every instance is busy (ERROR_PIPE_BUSY) the open
// waits for one on `blocking` (WaitNamedPipe) and tries again, as often as needed; any other
// failure ends it with that error (no server: ERROR_FILE_NOT_FOUND). The waits have no time
// limit unless `busy_deadline` sets one: past it the open fails with ERROR_SEM_TIMEOUT. A wait
// cannot be interrupted, so a caller that must not wait for ever gives a deadline rather than
// racing the open with a timer. An open pipe whose server does not run as this user is closed
// before a byte is written, with ERROR_ACCESS_DENIED and check_server_user's reason. The error's
// message is the text that goes into the connection failure's parentheses: that reason, or the
// system's text and number.
asio::awaitable<std::expected<Stream, EndpointError>> connect(
    asio::any_io_executor executor, asio::any_io_executor blocking, std::wstring path,
    std::optional<std::chrono::steady_clock::time_point> busy_deadline = std::nullopt);

}  // namespace tq_ipc::named_pipe
