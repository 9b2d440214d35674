// Where the socket lives: the first of the runtime folder, the folder in the shared temporary
// folder and the one in the cache that is the user's alone.
#include "tq_ipc/endpoint.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tq_core/log.hpp"

namespace tq_ipc {
namespace {

namespace fs = std::filesystem;
using fs::perms;

constexpr std::string_view kPassedOver = "socket folder is not private; passing over it";

class EndpointDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-endpoint-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "tmp");
  }
  void TearDown() override { fs::remove_all(root_); }

  EndpointEnvironment env(std::optional<std::string> runtime_dir = std::nullopt) const {
    return {std::move(runtime_dir), root_ / "tmp", me_, root_ / "cache"};
  }
  fs::path temp_dir() const { return root_ / "tmp" / ("tolvenar-orlune-" + std::to_string(me_)); }
  fs::path cache_dir() const { return root_ / "cache/tolvenar/orlune/runtime"; }
  fs::path folder(const fs::path& name, perms mode) const {
    fs::create_directories(root_ / name);
    fs::permissions(root_ / name, mode);
    return root_ / name;
  }

  const unsigned me_ = ::getuid();
  fs::path root_;
  tq_core::log::ScopedCapture log_;
};

TEST_F(EndpointDir, UsesTheRuntimeDirWhenNobodyElseCanWriteToIt) {
  for (const perms mode :
       {perms::owner_all, perms::owner_all | perms::group_read | perms::group_exec |
                              perms::others_read | perms::others_exec}) {
    const fs::path runtime = folder("runtime", mode);
    auto path = agent_socket_path(env(runtime.string()));
    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(*path, runtime / "tolvenar-orlune-agentd.sock");
    EXPECT_EQ(lock_path_for(*path), runtime / "tolvenar-orlune-agentd.lock");
  }
  EXPECT_FALSE(fs::exists(temp_dir()));
  EXPECT_EQ(log_->count(kPassedOver), 0u);
}

TEST_F(EndpointDir, PassesOverARuntimeDirThatIsNotTheUsersAlone) {
  std::ofstream(root_ / "a-file") << "not a folder";
  struct Case {
    std::optional<std::string> runtime;
    std::string reason;  // empty: not even looked at
  };
  std::vector<Case> cases = {
      {std::nullopt, ""},
      {"", ""},
      {"run/user", ""},
      {folder("world", perms::all).string(), "other users can write to it (mode 0777)"},
      {folder("group", perms::owner_all | perms::group_all).string(),
       "other users can write to it (mode 0770)"},
      {(root_ / "missing").string(), "No such file or directory"},
      {(root_ / "a-file").string(), "it is not a directory"},
  };
  if (::geteuid() == 0) {
    const fs::path foreign = folder("foreign", perms::owner_all);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({foreign.string(), "it is owned by user 65534"});
  }
  for (const auto& c : cases) {
    log_->clear();
    auto path = agent_socket_path(env(c.runtime));
    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(*path, temp_dir() / "tolvenar-orlune-agentd.sock") << c.reason;
    EXPECT_EQ(fs::status(temp_dir()).permissions() & perms::all, perms::owner_all);
    const auto warned = log_->with_message(kPassedOver);
    if (c.reason.empty()) {
      EXPECT_TRUE(warned.empty()) << *c.runtime;
      continue;
    }
    ASSERT_EQ(warned.size(), 1u) << c.reason;
    EXPECT_EQ(warned[0].target, "tq_ipc::endpoint");
    EXPECT_EQ(warned[0].field("path"), *c.runtime);
    EXPECT_NE(warned[0].field("reason")->find(c.reason), std::string::npos)
        << *warned[0].field("reason");
  }
}

TEST_F(EndpointDir, FallsBackToTheCacheWhenTheTemporaryFolderIsNotPrivate) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"loose",
       [&] { folder(temp_dir(), perms::owner_all | perms::group_read | perms::group_exec); },
       "other users have access (mode 0750)"},
      {"link",
       [&] { fs::create_directory_symlink(folder("elsewhere", perms::owner_all), temp_dir()); },
       "it is not a directory"},
      {"a file", [&] { std::ofstream(temp_dir()) << "squatted"; }, "it is not a directory"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's",
                     [&] {
                       folder(temp_dir(), perms::owner_all);
                       ASSERT_EQ(::chown(temp_dir().c_str(), 65534, 65534), 0);
                     },
                     "it is owned by user 65534"});
  }
  for (const auto& c : cases) {
    fs::remove_all(temp_dir());
    fs::remove_all(root_ / "cache");
    c.plant();
    log_->clear();
    auto path = agent_socket_path(env());
    ASSERT_TRUE(path.has_value()) << c.name << ": " << path.error().message;
    EXPECT_EQ(*path, cache_dir() / "tolvenar-orlune-agentd.sock") << c.name;
    for (const auto& dir : {cache_dir(), root_ / "cache", root_ / "cache/tolvenar"})
      EXPECT_EQ(fs::status(dir).permissions() & perms::all, perms::owner_all) << dir;
    const auto warned = log_->with_message(kPassedOver);
    ASSERT_EQ(warned.size(), 1u) << c.name;
    EXPECT_NE(warned[0].field("reason")->find(c.reason), std::string::npos)
        << *warned[0].field("reason");
  }
}

TEST_F(EndpointDir, RefusesWhenNoFolderIsTheUsersAlone) {
  // Everything under the test's folder belongs to the test's user; seen as the user whose uid is
  // one more, none of it is theirs.
  const fs::path runtime = folder("runtime", perms::owner_all);
  auto stranger = env(runtime.string());
  stranger.user_id = me_ + 1;
  auto none = endpoint_dir(stranger);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "refusing the socket folder " + cache_dir().string() +
                                      ": it is owned by user " + std::to_string(me_));
  EXPECT_EQ(log_->count(kPassedOver), 2u);

  // Without a cache folder to turn to, the temporary folder's refusal is the answer.
  stranger.cache_home.reset();
  auto no_cache = endpoint_dir(stranger);
  ASSERT_FALSE(no_cache.has_value());
  EXPECT_NE(no_cache.error().message.find("tolvenar-orlune-" + std::to_string(me_ + 1)),
            std::string::npos)
      << no_cache.error().message;
}

}  // namespace
}  // namespace tq_ipc
