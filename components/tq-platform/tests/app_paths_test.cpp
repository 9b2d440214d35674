#include "tq_platform/app_paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tq_platform {
namespace {

namespace fs = std::filesystem;

class AppPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tq-app-paths-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    fs::remove_all(root_);
  }
  fs::path root_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(AppPathsTest, FoldersFollowTheXdgBaseDirectories) {
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
  const auto paths = AppPaths::resolve();
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->data_dir, root_ / "data/tolvenar/orlune");
  EXPECT_EQ(paths->log_dir, root_ / "data/tolvenar/orlune/logs");
  EXPECT_EQ(paths->config_dir, root_ / "home/.config/tolvenar/orlune");
  EXPECT_EQ(paths->cache_dir, root_ / "home/.cache/tolvenar/orlune");
}

TEST_F(AppPathsTest, NothingResolvesWithoutAHome) {
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  EXPECT_EQ(AppPaths::resolve(), std::nullopt);
}

TEST_F(AppPathsTest, CreatedFoldersAreTheUsersAlone) {
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  const auto paths = AppPaths::resolve().value();
  ASSERT_TRUE(paths.create_all().has_value());
  for (const auto& dir :
       {paths.data_dir, paths.config_dir, paths.log_dir, paths.cache_dir, root_ / "home/.local"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_TRUE(paths.create_all().has_value()) << "creating again is harmless";

  fs::remove_all(root_ / "home/.cache");
  std::ofstream(root_ / "home/.cache") << "a file in the way";
  const auto blocked = paths.create_all();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().find(".cache"), std::string::npos) << blocked.error();
}

TEST(CurrentExecutable, IsThisTestProgram) {
  const auto path = current_executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "tq-platform-tests");
}

}  // namespace
}  // namespace tq_platform
