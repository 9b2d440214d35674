// The agent's endpoint on Windows as start-up meets it: the pipe and the instance mutex, and the
// errors that stop a start.
#include <atomic>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "tq_agentd/ipc_server.hpp"
#include "tq_core/io_error.hpp"
#include "tq_core/log.hpp"
#include "tq_ipc/named_pipe.hpp"

namespace tq_agentd::ipc_server {
namespace {

// An endpoint name of this process alone: the tests run side by side in one prefix.
std::string unique_endpoint_name() {
  static std::atomic<int> counter = 0;
  return "tq-agentd-test-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(counter++) + ".sock";
}

TEST(WindowsEndpoint, ASecondAgentOrAnotherHolderOfThePipeIsAlreadyRunning) {
  tq_core::log::ScopedCapture log;
  const std::string name = unique_endpoint_name();
  auto first = bind_at(name);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = bind_at(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), IpcServerError::already_running());
  EXPECT_EQ(second.error().to_string(), "another tolvenar-agentd instance is already running");

  // A pipe of the name that no agent of this session made (another user's, on a real Windows):
  // its settings differ from the agent's, and the system refuses the agent an instance of it.
  const std::string taken = unique_endpoint_name();
  const std::wstring path = *tq_ipc::named_pipe::pipe_path(taken);
  const HANDLE other =
      CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  auto kept_out = bind_at(taken);
  CloseHandle(other);
  ASSERT_FALSE(kept_out);
  EXPECT_EQ(kept_out.error(), IpcServerError::already_running());
  // It runs as this user: nothing to say about its account.
  for (const auto& record : log->records())
    EXPECT_NE(record.level, tq_core::log::Level::Error) << record.message;
}

TEST(WindowsEndpoint, OtherFailuresAreTheSystemsTextAfterTheServersPrefix) {
  auto invalid = bind_at(std::string_view("a\0b", 3));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), IpcServerError::Kind::Io);
  EXPECT_EQ(invalid.error().to_string(),
            "failed to start the IPC server: " +
                tq_core::system_error_text(std::make_error_code(std::errc::invalid_argument)));
}

}  // namespace
}  // namespace tq_agentd::ipc_server
