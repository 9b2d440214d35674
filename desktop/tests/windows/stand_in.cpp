// A program the desktop's process tests start in the agent's place.
//
//   tq-desktop-stand-in                 (as the launcher starts the agent: no arguments) writes
//                                       what it was given to the file %TQ_REPORT%
//   tq-desktop-stand-in serve <mode>    serves the agent's pipe until it is ended; mode "close"
//                                       has the agent's hidden window, which ends the program in
//                                       order (exit code 0) on WM_CLOSE; "ignore" has the window
//                                       but ignores WM_CLOSE; "none" has no window
//   tq-desktop-stand-in record <text>   (as a handler the system starts for an address) writes
//                                       <text> to the file %TQ_REPORT%
//   tq-desktop-stand-in stop <program>  stops the agent that serves the pipe as the launcher does,
//                                       when it is <program> (for the end of a test)
//
// "serve" prints "serving" on standard output once the pipe and the window are there.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <windows.h>

#include "platform/process.hpp"
#include "tq_core/wide_text.hpp"
#include "tq_ipc/endpoint.hpp"
#include "tq_ipc/named_pipe.hpp"

namespace {

bool ignore_close = false;

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_CLOSE) {
    if (!ignore_close) PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

// Whole or not at all, for the test that waits for it.
bool write_report(const std::string& text) {
  wchar_t file[MAX_PATH];
  if (GetEnvironmentVariableW(L"TQ_REPORT", file, MAX_PATH) == 0) return false;
  {
    std::ofstream out(std::filesystem::path(std::wstring(file) + L".tmp"), std::ios::binary);
    out << text;
  }
  return MoveFileExW((std::wstring(file) + L".tmp").c_str(), file, MOVEFILE_REPLACE_EXISTING);
}

int report() {
  wchar_t folder[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, folder);
  wchar_t marker[64] = L"";
  GetEnvironmentVariableW(L"TQ_MARKER", marker, 64);
  const std::string text = "command line: " + tq_core::text::from_wide(GetCommandLineW()) +
                           "\nfolder: " + tq_core::text::from_wide(folder) +
                           "\nmarker: " + tq_core::text::from_wide(marker) +
                           "\nconsole: " + (GetConsoleWindow() != nullptr ? "yes" : "no") + "\n";
  return write_report(text) ? 0 : 3;
}

int serve(const std::string& mode) {
  ignore_close = mode == "ignore";
  if (mode != "none") {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = tq_ipc::named_pipe::AGENT_WINDOW_CLASS;
    if (!RegisterClassW(&window_class)) return 5;
    if (!CreateWindowExW(0, tq_ipc::named_pipe::AGENT_WINDOW_CLASS, L"", WS_OVERLAPPED, 0, 0, 0, 0,
                         nullptr, nullptr, window_class.hInstance, nullptr))
      return 6;
  }
  // The pipe last: a test that finds it finds the window too.
  const auto path = tq_ipc::named_pipe::pipe_path(tq_ipc::AGENT_ENDPOINT_NAME);
  auto pipe = tq_ipc::named_pipe::create_instance_handle(*path, true);
  if (!pipe) return 4;
  std::printf("serving\n");
  std::fflush(stdout);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  CloseHandle(*pipe);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "serve") return serve(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "record") return write_report(argv[2]) ? 0 : 3;
  if (argc == 3 && std::string(argv[1]) == "stop") {
    const auto stopped = tolvenar_desktop::platform::stop_endpoint_server(
        *tq_ipc::named_pipe::pipe_path(tq_ipc::AGENT_ENDPOINT_NAME), argv[2],
        tq_ipc::AGENT_STOP_BOUND);
    if (!stopped) std::fprintf(stderr, "%s\n", stopped.error().c_str());
    return stopped ? 0 : 1;
  }
  return report();
}
