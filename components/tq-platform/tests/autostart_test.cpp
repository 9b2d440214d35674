#include "tq_platform/autostart.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tq_platform::autostart {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The Exec line as a session reads it: string escapes first, then the quoting, then "%%".
std::vector<std::string> read_exec(const std::string& entry) {
  const auto at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  const std::string raw = entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      const char e = raw[++i];
      value.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 's' ? ' ' : e);
    } else {
      value.push_back(raw[i]);
    }
  }
  std::vector<std::string> args;
  std::string current;
  bool quoted = false, have = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '\\' && i + 1 < value.size()) {
      current.push_back(value[++i]);
    } else if (c == '"') {
      quoted = !quoted;
      have = true;
    } else if (c == ' ' && !quoted) {
      if (have) args.push_back(current);
      current.clear();
      have = false;
    } else if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      current.push_back('%');
      ++i;
      have = true;
    } else {
      current.push_back(c);
      have = true;
    }
  }
  if (have) args.push_back(current);
  return args;
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tq-autostart-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  fs::path entry() const { return root_ / "config/autostart/TolvenarOrluneAgent.desktop"; }

  fs::path root_;
  std::optional<std::string> saved_;
};

TEST_F(AutostartTest, EntryStartsTheProgramByItsQuotedPath) {
  for (const std::string path :
       {"/opt/Tolvenar Orlune/bin/tolvenar-agentd", "/home/u/100% sure/agent",
        "/odd/\"quote\" $HOME `cmd` back\\slash/agent", "/tab\there/agent"}) {
    ASSERT_TRUE(register_at_login("TolvenarOrluneAgent", path).has_value()) << path;
    const std::string text = read_file(entry());
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_EQ(read_exec(text), std::vector<std::string>{path}) << text;
  }
  EXPECT_NE(read_file(entry()).find("Exec=\"/tab\\there/agent\""), std::string::npos);
}

TEST_F(AutostartTest, RewritingGivesTheSameFileAndLeavesNothingElse) {
  const fs::path exe = "/opt/Tolvenar Orlune/tolvenar-agentd";
  ASSERT_TRUE(register_at_login("TolvenarOrluneAgent", exe).has_value());
  const std::string first = read_file(entry());
  ASSERT_TRUE(register_at_login("TolvenarOrluneAgent", exe).has_value());
  EXPECT_EQ(read_file(entry()), first);
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()),
            1);
  EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Runs `check` in a child process that has given up root, where root would write anyway; true
// when the check passed.
template <typename F>
bool as_unprivileged_user(F check) {
  if (::geteuid() != 0) return check();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(AutostartTest, AnUnwritableFolderIsAnErrorNamingTheEntry) {
  fs::create_directories(root_ / "config/autostart");
  fs::permissions(root_, fs::perms::all);  // reachable for the unprivileged child
  fs::permissions(root_ / "config", fs::perms::all);
  fs::permissions(root_ / "config/autostart", fs::perms::owner_read | fs::perms::owner_exec |
                                                  fs::perms::others_read | fs::perms::others_exec |
                                                  fs::perms::group_read | fs::perms::group_exec);
  const bool refused = as_unprivileged_user([] {
    const auto result = register_at_login("TolvenarOrluneAgent", "/usr/bin/agent");
    return !result.has_value() && result.error().code &&
           result.error().to_string().find("TolvenarOrluneAgent.desktop") != std::string::npos;
  });
  fs::permissions(root_ / "config/autostart", fs::perms::owner_all);
  EXPECT_TRUE(refused);
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(AutostartTest, AFolderThatCannotBeCreatedIsAnError) {
  std::ofstream(root_ / "config") << "a file where the folder should be";
  const auto result = register_at_login("TolvenarOrluneAgent", "/usr/bin/agent");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().to_string().find("config"), std::string::npos);
}

}  // namespace
}  // namespace tq_platform::autostart
