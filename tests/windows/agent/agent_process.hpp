#pragma once

// The built tolvenar-agentd.exe as a process of the Windows tests: started beside the test
// program's folder (bin/ next to tests/), its standard output and error caught in a file, its
// folders and credentials those of the user the tests run as.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "tq_platform/app_paths.hpp"

namespace tq_agent_windows {

std::filesystem::path agent_program();

// The agent's folders as it resolves them.
tq_platform::AppPaths agent_paths();

// Every line of the agent's daily log files, oldest file first.
std::vector<std::string> log_lines();
// The whole content of a file; none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Removes what an agent left for the user: its folders and its credentials.
void forget_agents();

// Runs `command` to its end; its exit code, none when it cannot start or runs beyond `limit`.
std::optional<DWORD> run_program(std::wstring command, std::chrono::milliseconds limit);

class AgentProcess {
 public:
  // Starts the program with the test's environment and `env` set on top ("NAME=value").
  explicit AgentProcess(const std::vector<std::wstring>& env = {});
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  // Ends a process that still runs (forced: the console interrupt cannot reach it here).
  ~AgentProcess();

  bool started() const { return process_ != nullptr; }
  // The exit code, none while it runs after `limit`.
  std::optional<DWORD> wait(std::chrono::milliseconds limit);
  std::string output() const;
  // For a failed expectation: whether it runs or how it ended, its output and its log's end.
  std::string describe();

 private:
  HANDLE process_ = nullptr;
  std::filesystem::path output_;
};

}  // namespace tq_agent_windows
