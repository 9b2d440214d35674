// Where the socket lives, and the checks on the fallback folder.
#include "tq_ipc/endpoint.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

namespace tq_ipc {
namespace {

namespace fs = std::filesystem;

class EndpointDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tq-endpoint-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  EndpointEnvironment env(std::optional<std::string> runtime_dir = std::nullopt) const {
    return {std::move(runtime_dir), root_, static_cast<unsigned>(::getuid())};
  }
  fs::path fallback() const { return root_ / ("tolvenar-orlune-" + std::to_string(::getuid())); }

  fs::path root_;
};

TEST_F(EndpointDir, UsesAnAbsoluteRuntimeDirAsItIs) {
  auto path = agent_socket_path(env("/run/user/1000"));
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(*path, fs::path("/run/user/1000/tolvenar-orlune-agentd.sock"));
  EXPECT_EQ(lock_path_for(*path), fs::path("/run/user/1000/tolvenar-orlune-agentd.lock"));
  EXPECT_FALSE(fs::exists(fallback()));
}

TEST_F(EndpointDir, FallsBackToAPrivateFolderWhenTheRuntimeDirIsMissingOrRelative) {
  for (auto runtime : {std::optional<std::string>(), std::optional<std::string>(""),
                       std::optional<std::string>("run/user")}) {
    auto path = agent_socket_path(env(runtime));
    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(*path, fallback() / "tolvenar-orlune-agentd.sock");
    EXPECT_EQ(fs::status(fallback()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST_F(EndpointDir, RefusesAFallbackFolderOthersCouldControl) {
  fs::create_directory(fallback());
  fs::permissions(fallback(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto loose = endpoint_dir(env());
  ASSERT_FALSE(loose.has_value());
  EXPECT_NE(loose.error().message.find("other users have access (mode 0750)"), std::string::npos)
      << loose.error().message;

  fs::remove(fallback());
  fs::create_directory(root_ / "elsewhere");
  fs::permissions(root_ / "elsewhere", fs::perms::owner_all);
  fs::create_directory_symlink(root_ / "elsewhere", fallback());
  auto link = endpoint_dir(env());
  ASSERT_FALSE(link.has_value());
  EXPECT_NE(link.error().message.find("it is not a directory"), std::string::npos);

  // A folder under the name that belongs to another user (here: ours, seen by a user whose
  // uid is one more).
  const unsigned me = ::getuid();
  auto owned = endpoint_dir({std::nullopt, root_, me + 1});
  ASSERT_FALSE(owned.has_value());
  EXPECT_NE(owned.error().message.find("it is owned by user " + std::to_string(me)),
            std::string::npos)
      << owned.error().message;
}

}  // namespace
}  // namespace tq_ipc
