// Starting the agent and stopping the one that serves its pipe, and handing an address to the
// system's default handler, on Windows (under Wine here), with a stand-in program in the agent's
// and the handler's place (stand_in.cpp).
#include "platform/process.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/windows/opener.hpp"
#include "tq_core/io_error.hpp"
#include "tq_core/wide_text.hpp"
#include "tq_ipc/endpoint.hpp"
#include "tq_ipc/named_pipe.hpp"

namespace tolvenar_desktop::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path stand_in() {
  return current_executable().value().parent_path() / "tq-desktop-stand-in.exe";
}

std::string os_text(DWORD error) {
  return tq_core::system_error_text(
      std::error_code(static_cast<int>(error), std::system_category()));
}

// A folder of its own under the temporary folder, removed at the end.
struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / ("tq-desktop-" + std::to_string(GetCurrentProcessId()) +
                                        "-" + std::to_string(GetTickCount64()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::optional<std::string> wait_for_file(const fs::path& file, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (std::ifstream in{file, std::ios::binary}) {
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST(SpawnDetached, TheProgramGetsNoArgumentsNoConsoleAndThisProcesssFolderAndEnvironment) {
  TempDir dir;
  const fs::path report = dir.path / "report.txt";
  SetEnvironmentVariableW(L"TQ_REPORT", report.c_str());
  SetEnvironmentVariableW(L"TQ_MARKER", L"given \u00e9");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path);
  const auto started = spawn_detached(stand_in());
  fs::current_path(before);
  ASSERT_TRUE(started.has_value()) << started.error();

  const auto text = wait_for_file(report, 60s);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "command line: \"" + tq_core::text::from_wide(stand_in().wstring()) +
                       "\"\nfolder: " + tq_core::text::from_wide(dir.path.wstring()) +
                       "\nmarker: given \u00e9\nconsole: no\n");
}

TEST(SpawnDetached, AProgramThatCannotStartGivesTheSystemsText) {
  TempDir dir;
  EXPECT_EQ(spawn_detached(dir.path / "tolvenar-agentd.exe").error(),
            os_text(ERROR_FILE_NOT_FOUND));
  // Not a program at all.
  std::ofstream(dir.path / "text.exe") << "plain text";
  EXPECT_EQ(spawn_detached(dir.path / "text.exe").error(), os_text(ERROR_BAD_EXE_FORMAT));
}

// The stand-in serving the agent's pipe, started by the test (so that its end can be seen).
class ServingStandIn {
 public:
  explicit ServingStandIn(const std::string& mode) {
    std::wstring command =
        L"\"" + stand_in().wstring() + L"\" serve " + tq_core::text::to_wide(mode);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &created))
      return;
    CloseHandle(created.hThread);
    process_ = created.hProcess;
    pid_ = created.dwProcessId;
    // Serving once a free instance is there (the window came before it).
    const auto path = tq_ipc::named_pipe::pipe_path(tq_ipc::AGENT_ENDPOINT_NAME).value();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until && !WaitNamedPipeW(path.c_str(), 1)) {
      if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return;
      std::this_thread::sleep_for(20ms);
    }
  }
  ServingStandIn(const ServingStandIn&) = delete;
  ServingStandIn& operator=(const ServingStandIn&) = delete;
  ~ServingStandIn() {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 9);
    WaitForSingleObject(process_, 10'000);
    CloseHandle(process_);
  }

  DWORD pid() const { return pid_; }
  // The exit code once it has ended; none while it runs.
  std::optional<DWORD> exit_code(DWORD wait_ms = 0) const {
    if (process_ == nullptr || WaitForSingleObject(process_, wait_ms) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

const fs::path& agent_pipe() {
  static const fs::path path = tq_ipc::named_pipe::pipe_path(tq_ipc::AGENT_ENDPOINT_NAME).value();
  return path;
}

TEST(StopEndpointServer, AsksTheServerToCloseAndEndsItByForceWhenItDoesNot) {
  struct Case {
    const char* mode;
    std::chrono::milliseconds grace;  // the one that closes is never waited for this long
    DWORD exit_code;                  // 0: it ended in order; 1: ended by force
  };
  for (const Case c : {Case{"close", 60s, 0}, Case{"ignore", 300ms, 1}, Case{"none", 60s, 1}}) {
    SCOPED_TRACE(c.mode);
    ServingStandIn server(c.mode);
    ASSERT_FALSE(server.exit_code().has_value());
    const auto stopped = stop_endpoint_server(agent_pipe(), stand_in(), c.grace);
    EXPECT_TRUE(stopped.has_value()) << stopped.error();
    // Ended by the time the stop returns.
    EXPECT_EQ(server.exit_code(), c.exit_code);
  }
}

TEST(StopEndpointServer, NothingServingIsStoppedAndAnotherProgramIsLeftAlone) {
  EXPECT_TRUE(stop_endpoint_server(agent_pipe(), stand_in(), 500ms).has_value());

  ServingStandIn server("close");
  const fs::path ours = stand_in().parent_path() / "tolvenar-agentd.exe";
  const auto refused = stop_endpoint_server(agent_pipe(), ours, 500ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "could not stop the Tolvenar agent: the process serving its pipe (pid " +
                std::to_string(server.pid()) + ") is not " +
                tq_core::text::from_wide(ours.wstring()));
  EXPECT_FALSE(server.exit_code(200).has_value());
}

// A scheme of the test's own, handled by the stand-in as a browser is for http: the address must
// reach the handler the system picks, as one argument. (Registered for the machine: Wine looks
// for handlers there only, where Windows looks in the user's classes first.)
TEST(OpenWithDefaultHandler, TheAddressReachesTheSystemsHandlerForItsScheme) {
  TempDir dir;
  const fs::path report = dir.path / "opened.txt";
  SetEnvironmentVariableW(L"TQ_REPORT", report.c_str());
  const std::wstring scheme_key = L"tq-desktop-test";
  const std::wstring command = L"\"" + stand_in().wstring() + L"\" record \"%1\"";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, scheme_key.c_str(), L"URL Protocol", REG_SZ, L"", 2),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, (scheme_key + L"\\shell\\open\\command").c_str(),
                            nullptr, REG_SZ, command.c_str(),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);

  const std::string address = "tq-desktop-test://host/path?a=1&b=two%20words";
  const auto opened = open_with_default_handler(address);
  RegDeleteTreeW(HKEY_CLASSES_ROOT, scheme_key.c_str());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(wait_for_file(report, 60s), address);
}

// No handler: the system's text, and no dialog of the system's waits for anyone.
TEST(OpenWithDefaultHandler, AnAddressWithoutAHandlerFailsWithTheSystemsText) {
  const auto refused = open_with_default_handler("tq-desktop-unhandled://x");
  ASSERT_FALSE(refused.has_value());
  // Windows says ERROR_NO_ASSOCIATION, Wine that it found no such path.
  EXPECT_THAT(refused.error(),
              ::testing::AnyOf(os_text(ERROR_NO_ASSOCIATION), os_text(ERROR_PATH_NOT_FOUND)));
}

}  // namespace
}  // namespace tolvenar_desktop::platform
