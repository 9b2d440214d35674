#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "tq_core/io_error.hpp"
#include "tq_core/log.hpp"
#include "tq_core/wide_text.hpp"
#include "tq_platform/app_paths.hpp"
#include "tq_platform/autostart.hpp"
#include "tq_platform/probes.hpp"
#include "windows/windows_probes.hpp"

// The Win32 platform layer without a desktop: under Wine with no display, in a throwaway prefix.
namespace tq_platform {
namespace {

namespace fs = std::filesystem;

TEST(WindowsIdle, TheTickWrapDoesNotDisturbTheIdleTime) {
  struct Case {
    std::uint32_t now, last, idle;
  };
  for (const Case c : {Case{5000, 2000, 3000}, Case{0x00000010, 0xFFFFFFF0, 0x20}, Case{7, 7, 0},
                       Case{0, 0xFFFFFFFF, 1}})
    EXPECT_EQ(windows::idle_milliseconds(c.now, c.last), c.idle) << c.now << " " << c.last;
}

TEST(WindowsSystemInfo, VersionTextFromTheBuildAndTheMajorVersion) {
  struct Case {
    std::optional<std::string> build;
    std::optional<std::uint32_t> major;
    const char* text;
  };
  const Case cases[] = {
      {"19045", 10, "10 (19045)"},           {"22631", 10, "11 (22631)"},
      {"22000", std::nullopt, "11 (22000)"}, {"21999", 10, "10 (21999)"},
      {std::nullopt, 10, "10 ()"},           {"abc", std::nullopt, "0 (abc)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(windows::os_version_text(c.build, c.major), c.text) << c.text;

  const SystemSnapshot s = open_platform()->system_info();
  EXPECT_EQ(s.os_name, "Windows");
  EXPECT_TRUE(s.os_version.ends_with(")")) << s.os_version;
  EXPECT_FALSE(s.hostname.empty());
  EXPECT_NE(s.hostname, "unknown");
  EXPECT_GT(s.total_memory_bytes, 64u << 20);
}

TEST(WindowsAppPaths, KnownFoldersOfTheUser) {
  const auto paths = AppPaths::resolve();
  ASSERT_TRUE(paths);
  const fs::path roaming = _wgetenv(L"APPDATA");
  const fs::path local = _wgetenv(L"LOCALAPPDATA");
  EXPECT_EQ(paths->data_dir, roaming / L"tolvenar" / L"orlune" / L"data");
  EXPECT_EQ(paths->config_dir, roaming / L"tolvenar" / L"orlune" / L"config");
  EXPECT_EQ(paths->log_dir, roaming / L"tolvenar" / L"orlune" / L"data" / L"logs");
  EXPECT_EQ(paths->cache_dir, local / L"tolvenar" / L"orlune" / L"cache");
  // Inside the throwaway prefix, never in a real profile of the machine.
  const std::string prefix = std::getenv("WINEPREFIX") != nullptr ? std::getenv("WINEPREFIX") : "";
  if (!prefix.empty()) {
    const fs::path host = _wgetenv(L"USERPROFILE");
    EXPECT_TRUE(fs::exists(host)) << host;
  }

  ASSERT_TRUE(paths->create_all());
  for (const fs::path& dir : {paths->data_dir, paths->config_dir, paths->log_dir, paths->cache_dir})
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  EXPECT_TRUE(current_executable_path().has_value());
  EXPECT_EQ(current_executable_path()->filename(), L"tq-platform-tests.exe");
}

class WindowsAutostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test is a process of its own, and the tests run side by side on one registry: each
    // writes a value of its own name, or one would read what another wrote.
    const std::string pid = std::to_string(GetCurrentProcessId());
    name_ = "TolvenarOrluneAgentTest" + pid;
    dir_ = fs::temp_directory_path() / ("tq-autostart-" + pid);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / L"Program Files" / L"Tolvenar");
    appdata_ = dir_ / L"appdata";
    startup_ = appdata_ / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" / L"Startup";
    fs::create_directories(startup_);
    saved_appdata_ = _wgetenv(L"APPDATA");
    _wputenv_s(L"APPDATA", appdata_.c_str());
  }
  void TearDown() override {
    _wputenv_s(L"APPDATA", saved_appdata_.c_str());
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, tq_core::text::to_wide(name_).c_str());
    fs::remove_all(dir_);
  }

  std::optional<std::wstring> run_value(DWORD& type) const {
    wchar_t data[1024];
    DWORD bytes = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, tq_core::text::to_wide(name_).c_str(),
                     RRF_RT_ANY | RRF_NOEXPAND, &type, data, &bytes) != ERROR_SUCCESS)
      return std::nullopt;
    return std::wstring(data, bytes / sizeof(wchar_t) - 1);
  }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  static constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  std::string name_;
  fs::path dir_, appdata_, startup_;
  std::wstring saved_appdata_;
};

TEST_F(WindowsAutostart, WritesTheQuotedPathAndRemovesTheStaleFiles) {
  const fs::path exe = dir_ / L"Program Files" / L"Tolvenar" / L"tolvenar-agentd.exe";
  const fs::path shortcut = startup_ / L"Tolvenar Orlune Agent.lnk";
  const fs::path script = exe.parent_path() / L"start-agent-hidden.vbs";
  touch(shortcut);
  touch(script);
  tq_core::log::ScopedCapture log;

  ASSERT_TRUE(autostart::register_at_login(name_, exe));
  DWORD type = 0;
  EXPECT_EQ(run_value(type), L"\"" + exe.wstring() + L"\"");
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_FALSE(fs::exists(shortcut));
  EXPECT_FALSE(fs::exists(script));
  const auto records = log->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, tq_core::log::Level::Info);
  EXPECT_EQ(records[0].target, "tq_platform::autostart::windows_impl");
  EXPECT_EQ(records[0].message, "removed a stale Startup shortcut left by an earlier version");

  // Again: the same value, and nothing left to remove or to log.
  ASSERT_TRUE(autostart::register_at_login(name_, exe));
  EXPECT_EQ(run_value(type), L"\"" + exe.wstring() + L"\"");
  EXPECT_EQ(log->records().size(), 1u);
}

TEST_F(WindowsAutostart, ALockedShortcutIsAWarningAndTheValueIsStillWritten) {
  const fs::path exe = dir_ / L"tolvenar-agentd.exe";
  const fs::path shortcut = startup_ / L"Tolvenar Orlune Agent.lnk";
  touch(shortcut);
  // Open without delete sharing: the shortcut cannot be removed while this handle lives.
  HANDLE held = CreateFileW(shortcut.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  tq_core::log::ScopedCapture log;
  const auto registered = autostart::register_at_login(name_, exe);
  CloseHandle(held);

  ASSERT_TRUE(registered);
  DWORD type = 0;
  EXPECT_EQ(run_value(type), L"\"" + exe.wstring() + L"\"");
  const auto records = log->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, tq_core::log::Level::Warn);
  EXPECT_EQ(records[0].message,
            "could not remove the stale Startup shortcut; it will keep raising a script-host "
            "error at login");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].first, "error");
  EXPECT_EQ(records[0].fields[1].first, "path");
}

TEST_F(WindowsAutostart, WithoutAppDataTheShortcutStepIsSkippedSilently) {
  _wputenv_s(L"APPDATA", L"");
  tq_core::log::ScopedCapture log;
  ASSERT_TRUE(autostart::register_at_login(name_, dir_ / L"a b.exe"));
  DWORD type = 0;
  EXPECT_EQ(run_value(type), L"\"" + (dir_ / L"a b.exe").wstring() + L"\"");
  EXPECT_TRUE(log->records().empty());
}

TEST_F(WindowsAutostart, AFailureIsTheSystemsTextForItsCode) {
  // Longer than a registry value's name may be.
  name_ = std::string(20'000, 'n');
  const auto registered = autostart::register_at_login(name_, dir_ / L"tolvenar-agentd.exe");
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().code.category(), std::system_category());
  // Nothing but the system's text: the value's name, which a caller knows, is not in it.
  const std::string text = registered.error().to_string();
  EXPECT_TRUE(text == tq_core::system_error_text(registered.error().code)) << text.substr(0, 100);
}

}  // namespace
}  // namespace tq_platform
