// The agent's own files as the built program treats them: what it makes is the user's alone,
// something that is not a file in their place never holds up the start, and a settings file that
// another user could have written is not believed.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tq_agent_harness/agent_process.hpp"
#include "tq_system/agent_secrets.hpp"

namespace {

namespace fs = std::filesystem;
using tq_agent_harness::AgentHome;
using tq_agent_harness::AgentProcess;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

constexpr std::string_view kMockTransport =
    "TOLVENAR_ODOO_BASE_URL/TOLVENAR_ODOO_API_KEY not set; using in-memory mock sync transport";
constexpr std::string_view kNotTrusted = "config.toml is not trusted; ignoring its contents";

class AgentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tq_system::clear_agent_secrets();
    // The usual default: without the agent's own care its files would be readable by everyone.
    saved_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(saved_umask_);
    tq_system::clear_agent_secrets();
  }

  fs::path config_file() const { return home_.config_dir() / "config.toml"; }

  AgentHome home_;
  mode_t saved_umask_ = 022;
};

fs::perms mode_of(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::all;
}

TEST_F(AgentFilesTest, TheDatabaseAndItsJournalsAreTheUsersAlone) {
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  const fs::path db = home_.database_path();
  for (const fs::path& file : {db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm"),
                               home_.data_dir() / "device-id"}) {
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write) << file;
  }
  EXPECT_EQ(agent.stop(), 0);
}

TEST_F(AgentFilesTest, AFifoInTheirPlaceHoldsNothingUp) {
  fs::create_directories(home_.config_dir());
  ASSERT_EQ(::mkfifo(config_file().c_str(), 0600), 0);
  {
    AgentProcess agent(home_);
    ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
    EXPECT_EQ(agent.stop(), 0);
  }
  const auto ignored = home_.log_lines_with("failed to parse config.toml; ignoring its contents");
  ASSERT_FALSE(ignored.empty());
  EXPECT_NE(ignored[0].find("not a regular file"), std::string::npos) << ignored[0];

  // An identity that cannot be read stops the start (replacing it could give the device a second
  // identity), at once and with the reason.
  const fs::path device_id = home_.data_dir() / "device-id";
  fs::remove(device_id);
  ASSERT_EQ(::mkfifo(device_id.c_str(), 0600), 0);
  const auto run = tq_agent_harness::run_to_exit(home_);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stderr_text, "tolvenar-agentd failed to start: could not read " +
                                 device_id.string() + ": not a regular file\n");
  EXPECT_TRUE(fs::is_fifo(device_id));
}

// A settings file that sends the agent, and the API key with it, to another server.
const std::string kForeignSettings =
    "[odoo]\nbase_url = \"http://127.0.0.1:9\"\napi_key = \"their-key\"\n";

TEST_F(AgentFilesTest, ASettingsFileOthersCouldHaveWrittenIsIgnoredWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files and links of another user";
  constexpr uid_t kOther = 65534;
  fs::create_directories(home_.config_dir());
  const fs::path theirs = home_.root() / "theirs.toml";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"writable by others",
       [&] {
         std::ofstream(config_file()) << kForeignSettings;
         fs::permissions(config_file(), fs::perms::others_write, fs::perm_options::add);
       },
       "other users can write to it (mode 0646)"},
      {"a link to another user's file",
       [&] {
         std::ofstream(theirs) << kForeignSettings;
         ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
         fs::create_symlink(theirs, config_file());
       },
       "it belongs to user 65534"},
      {"a link of another user",
       [&] {
         std::ofstream(theirs) << kForeignSettings;
         fs::create_symlink(theirs, config_file());
         ASSERT_EQ(::lchown(config_file().c_str(), kOther, kOther), 0);
       },
       "it is reached through the link " + config_file().string() +
           ", which belongs to user 65534"},
  };
  for (const auto& c : cases) {
    fs::remove(config_file());
    fs::remove(theirs);
    fs::remove_all(home_.log_dir());
    c.plant();

    AgentProcess agent(home_);
    ASSERT_TRUE(agent.wait_until_serving()) << c.name << ": " << agent.stderr_text();
    EXPECT_EQ(agent.request(IpcRequest::GetOdooConfig{}),
              IpcResponse(IpcResponse::OdooConfig{std::nullopt, std::nullopt}))
        << c.name;
    EXPECT_EQ(agent.stop(), 0);

    EXPECT_EQ(home_.log_lines_with(kMockTransport).size(), 1u) << c.name;
    const auto warned = home_.log_lines_with(kNotTrusted);
    ASSERT_FALSE(warned.empty()) << c.name;
    for (const auto& line : warned) {
      EXPECT_NE(line.find("\"level\":\"WARN\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"path\":\"" + config_file().string() + "\""), std::string::npos)
          << line;
      EXPECT_NE(line.find("\"reason\":\"" + c.reason + "\""), std::string::npos) << line;
    }
  }
}

}  // namespace
