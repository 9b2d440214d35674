// A whole-file write that fails on the way, as on a full disk: run by wine.files_write_fails with
// a limit on the size of the files this process may write (ulimit -f), so that the write of the
// new content fails after its file was made.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "tq_platform/files.hpp"

namespace tq_platform::files {
namespace {

namespace fs = std::filesystem;

TEST(WindowsFilesOverTheLimit, AFailedWriteLeavesTheOldContentAndNothingBeside) {
  const fs::path dir =
      fs::temp_directory_path() / ("tq-files-limit-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(dir);
  ASSERT_TRUE(create_private_folders(dir));
  const fs::path target = dir / "config.toml";
  ASSERT_TRUE(write_private_file(target, "[odoo]\n"));

  // Far beyond the limit the test runs under.
  const auto written = write_private_file(target, std::string(4 << 20, 'x'));
  ASSERT_FALSE(written) << "the write was not limited: run through wine.files_write_fails";
  EXPECT_EQ(read_regular_file(target).value(), "[odoo]\n");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"config.toml"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tq_platform::files
