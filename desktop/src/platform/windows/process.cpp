#include "platform/process.hpp"

#include <vector>

#include <fmt/format.h>
#include <windows.h>

#include "tq_core/io_error.hpp"
#include "tq_core/wide_text.hpp"
#include "tq_ipc/named_pipe.hpp"
#include "tq_platform/unique_handle.hpp"

namespace tolvenar_desktop::platform {
namespace {

namespace fs = std::filesystem;

// The agent is a GUI program without a window: no console of its own, and none of ours.
constexpr DWORD kAgentCreationFlags = CREATE_NO_WINDOW | DETACHED_PROCESS;
static_assert(kAgentCreationFlags == 0x08000008);

using Handle = tq_platform::UniqueHandle;

std::string os_text(DWORD error) {
  return tq_core::system_error_text(
      std::error_code(static_cast<int>(error), std::system_category()));
}

std::unexpected<std::string> cannot_stop(std::string_view why) {
  return std::unexpected(fmt::format("could not stop the Tolvenar agent: {}", why));
}

// The image a process runs, as the system names it.
std::expected<fs::path, DWORD> image_of(HANDLE process) {
  std::wstring name(32'768, L'\0');
  DWORD size = static_cast<DWORD>(name.size());
  if (!QueryFullProcessImageNameW(process, 0, name.data(), &size))
    return std::unexpected(GetLastError());
  name.resize(size);
  return fs::path(name);
}

bool same_program(const fs::path& running, const fs::path& program) {
  std::error_code ec;
  if (fs::equivalent(running, program, ec)) return true;
  // File names are compared without regard to case, as the system does.
  return CompareStringOrdinal(running.lexically_normal().c_str(), -1,
                              program.lexically_normal().c_str(), -1, TRUE) == CSTR_EQUAL;
}

struct WindowSearch {
  DWORD pid;
  std::vector<HWND> found;
};

BOOL CALLBACK collect_agent_window(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<WindowSearch*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != search->pid) return TRUE;
  wchar_t name[64];
  const int length = GetClassNameW(window, name, 64);
  if (length > 0 && std::wstring_view(name, static_cast<std::size_t>(length)) ==
                        tq_ipc::named_pipe::AGENT_WINDOW_CLASS)
    search->found.push_back(window);
  return TRUE;
}

// Asks the agent to stop in order: its hidden window takes WM_CLOSE as that request. False when
// the process has no such window (yet) to ask.
bool ask_to_close(DWORD pid) {
  WindowSearch search{pid, {}};
  EnumWindows(collect_agent_window, reinterpret_cast<LPARAM>(&search));
  bool asked = false;
  for (HWND window : search.found) asked |= PostMessageW(window, WM_CLOSE, 0, 0) != FALSE;
  return asked;
}

// The process that serves the pipe at `path`, opened to be waited for and ended, when it runs
// as this user. None when nothing serves the pipe.
std::expected<std::pair<DWORD, Handle>, std::string> pipe_server(const fs::path& path,
                                                                 std::chrono::milliseconds grace) {
  const auto open = [&] {
    return Handle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr));
  };
  Handle pipe = open();
  DWORD error = pipe ? ERROR_SUCCESS : GetLastError();
  // The agent makes its next instance as soon as a client takes one; a busy pipe frees soon.
  if (error == ERROR_PIPE_BUSY) {
    if (WaitNamedPipeW(path.c_str(), static_cast<DWORD>(grace.count()))) {
      pipe = open();
      error = pipe ? ERROR_SUCCESS : GetLastError();
    } else {
      error = GetLastError();
    }
  }
  if (error == ERROR_FILE_NOT_FOUND) return std::pair<DWORD, Handle>(0, Handle());
  if (error != ERROR_SUCCESS) return cannot_stop(os_text(error));
  if (auto own = tq_ipc::named_pipe::check_server_user(pipe.get()); !own)
    return cannot_stop(own.error());
  const auto pid = tq_ipc::named_pipe::server_process_id(pipe.get());
  if (!pid) return cannot_stop(tq_core::system_error_text(pid.error()));
  Handle process(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION,
                             FALSE, *pid));
  if (!process) return cannot_stop(os_text(GetLastError()));
  // The pipe still answers, so its server still runs: the id was not handed to a later process
  // between the two calls.
  DWORD available = 0;
  if (!PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr))
    return std::pair<DWORD, Handle>(0, Handle());
  return std::pair<DWORD, Handle>(*pid, std::move(process));
}

}  // namespace

std::expected<fs::path, std::string> current_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::unexpected(os_text(GetLastError()));
    if (length < path.size()) {
      path.resize(length);
      return fs::path(path);
    }
    path.resize(path.size() * 2);
  }
}

std::expected<void, std::string> spawn_detached(const fs::path& program) {
  // The program's quoted path is the whole command line: it takes no arguments.
  std::wstring command_line = L"\"" + program.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      kAgentCreationFlags, nullptr, nullptr, &startup, &created))
    return std::unexpected(os_text(GetLastError()));
  CloseHandle(created.hThread);
  CloseHandle(created.hProcess);
  return {};
}

std::expected<void, std::string> stop_endpoint_server(const fs::path& endpoint,
                                                      const fs::path& program,
                                                      std::chrono::milliseconds grace) {
  auto server = pipe_server(endpoint, grace);
  if (!server) return std::unexpected(std::move(server.error()));
  auto& [pid, process] = *server;
  if (!process) return {};
  auto image = image_of(process.get());
  if (!image) return cannot_stop(os_text(image.error()));
  if (!same_program(*image, program))
    return cannot_stop(fmt::format("the process serving its pipe (pid {}) is not {}", pid,
                                   tq_core::text::from_wide(program.wstring())));
  if (ask_to_close(pid) &&
      WaitForSingleObject(process.get(), static_cast<DWORD>(grace.count())) == WAIT_OBJECT_0)
    return {};
  if (!TerminateProcess(process.get(), 1)) {
    const DWORD error = GetLastError();
    // It ended meanwhile.
    if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return {};
    return cannot_stop(os_text(error));
  }
  if (WaitForSingleObject(process.get(), static_cast<DWORD>(grace.count())) == WAIT_OBJECT_0)
    return {};
  return cannot_stop(fmt::format("pid {} did not end", pid));
}

}  // namespace tolvenar_desktop::platform
