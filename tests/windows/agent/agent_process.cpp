#include "agent_process.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <wincred.h>

#include "tq_core/wide_text.hpp"

namespace tq_agent_windows {
namespace fs = std::filesystem;

fs::path agent_program() {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return fs::path(self).parent_path().parent_path() / "bin" / "tolvenar-agentd.exe";
}

tq_platform::AppPaths agent_paths() {
  return tq_platform::AppPaths::resolve().value();
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> log_lines() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(agent_paths().log_dir, ec))
    if (entry.path().filename().string().starts_with("tolvenar-agent.")) files.push_back(entry);
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& file : files) {
    std::istringstream in(read_file(file).value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

void forget_agents() {
  const auto paths = agent_paths();
  std::error_code ec;
  for (const auto& dir : {paths.data_dir, paths.config_dir, paths.cache_dir})
    fs::remove_all(dir, ec);
  for (const wchar_t* target :
       {L"com.tolvenar.orlune/local-storage-key", L"com.tolvenar.orlune/odoo-api-key"})
    CredDeleteW(target, CRED_TYPE_GENERIC, 0);
}

std::optional<DWORD> run_program(std::wstring command, std::chrono::milliseconds limit) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info))
    return std::nullopt;
  CloseHandle(info.hThread);
  std::optional<DWORD> code;
  DWORD exit_code = 0;
  if (WaitForSingleObject(info.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
    TerminateProcess(info.hProcess, 9);
  else if (GetExitCodeProcess(info.hProcess, &exit_code))
    code = exit_code;
  CloseHandle(info.hProcess);
  return code;
}

AgentProcess::AgentProcess(const std::vector<std::wstring>& env) {
  output_ =
      fs::temp_directory_path() / ("tq-agent-output-" + std::to_string(GetCurrentProcessId()) +
                                   "-" + std::to_string(GetTickCount64()) + ".txt");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(output_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
  // The environment block: this process's own, with `env` in place.
  std::vector<std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) vars.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& set : env) {
    const auto name = set.substr(0, set.find(L'=') + 1);
    std::erase_if(vars, [&](const std::wstring& v) { return v.starts_with(name); });
    vars.push_back(set);
  }
  std::wstring block;
  for (const auto& v : vars) block += v + L'\0';
  block += L'\0';

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION info{};
  // A group of its own: an interrupt typed at the test runner's console is not the agent's.
  std::wstring command = L"\"" + agent_program().wstring() + L"\"";
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, block.data(), nullptr,
                     &startup, &info)) {
    CloseHandle(info.hThread);
    process_ = info.hProcess;
  }
  CloseHandle(out);
  CloseHandle(in);
}

AgentProcess::~AgentProcess() {
  if (process_ == nullptr) return;
  if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_, 9);
    WaitForSingleObject(process_, 10'000);
  }
  CloseHandle(process_);
  std::error_code ec;
  fs::remove(output_, ec);
}

std::optional<DWORD> AgentProcess::wait(std::chrono::milliseconds limit) {
  if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

std::string AgentProcess::output() const {
  return read_file(output_).value_or("");
}

std::string AgentProcess::describe() {
  const auto code = wait(std::chrono::milliseconds(0));
  std::string text = code ? "ended with " + std::to_string(*code) : std::string("running");
  text += "; output: " + output() + "; log:";
  const auto lines = log_lines();
  for (std::size_t i = lines.size() > 10 ? lines.size() - 10 : 0; i < lines.size(); ++i)
    text += "\n" + lines[i];
  return text;
}

}  // namespace tq_agent_windows
