#pragma once

#include <atomic>
#include <string>
#include <system_error>

#include <asio/windows/stream_handle.hpp>
#include <windows.h>

#include "tq_ipc/named_pipe.hpp"

// minwindef.h still defines the 16-bit pointer qualifiers as empty macros, which would swallow
// the members below.
#undef near
#undef far

#include "stream_pair_base.hpp"

namespace tq_ipc::testing {

// A pipe name of this process alone.
inline std::wstring unique_pipe_path() {
  static std::atomic<int> counter = 0;
  return L"\\\\.\\pipe\\tq-ipc-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter++);
}

// Both ends of a named pipe; the near end is the server instance.
struct SocketPair : StreamPair<asio::windows::stream_handle> {
  SocketPair() {
    const std::wstring path = unique_pipe_path();
    auto server = named_pipe::create_instance(io.get_executor(), path, true);
    if (!server) throw std::system_error(server.error(), "pipe instance");
    near = std::move(*server);
    HANDLE client = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (client == INVALID_HANDLE_VALUE)
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "open");
    far.assign(client);
  }
};

}  // namespace tq_ipc::testing
