#include "tq_agentd/lifecycle.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tq_core/uuid.hpp"

namespace tq_agentd::agentd {
namespace {

namespace fs = std::filesystem;

TEST(StartupFailureLine, BracketsTheUtcTimeWithItsOffsetAndEndsWithALineFeed) {
  const auto at = [](std::int64_t secs, std::uint32_t nanos) {
    return tq_core::Timestamp::from_unix_millis(secs * 1000)
        .checked_add(tq_core::WallDuration(0, nanos))
        .value();
  };
  const std::pair<tq_core::Timestamp, std::string_view> cases[] = {
      {at(1'796'083'200, 0), "[2026-12-01T00:00:00+00:00] boom\n"},
      {at(1'796'083'200, 250'000'000), "[2026-12-01T00:00:00.250+00:00] boom\n"},
      {at(1'796'083'200, 1'500), "[2026-12-01T00:00:00.000001500+00:00] boom\n"},
      {at(1'796'083'200, 7'000), "[2026-12-01T00:00:00.000007+00:00] boom\n"},
  };
  for (const auto& [time, line] : cases) EXPECT_EQ(startup_failure_line(time, "boom"), line);
}

// report_startup_failure finds the log folder through the environment, as the agent does.
class StartupFailureReport : public ::testing::Test {
 protected:
  StartupFailureReport() {
    root_ = fs::temp_directory_path() /
            ("tq-report-test-" + tq_core::fmt_uuid_hyphenated(tq_core::new_uuid_v7()));
    fs::create_directories(root_);
    saved_ = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME"))
                                          : std::nullopt;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  }
  ~StartupFailureReport() override {
    if (saved_)
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(root_);
  }

  fs::path log_file() const {
    return root_ / "tolvenar" / "orlune" / "logs" / "startup-failure.log";
  }

  fs::path root_;
  std::optional<std::string> saved_;
};

TEST_F(StartupFailureReport, WritesStandardErrorAndAppendsOneLinePerFailure) {
  testing::internal::CaptureStderr();
  report_startup_failure("tolvenar-agentd failed to start: first");
  report_startup_failure("tolvenar-agentd failed to start: second");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tolvenar-agentd failed to start: first\ntolvenar-agentd failed to start: second\n");

  std::ifstream in(log_file());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("+00:00] tolvenar-agentd failed to start: first")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("+00:00] tolvenar-agentd failed to start: second")) << lines[1];
  EXPECT_EQ(fs::status(log_file().parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(fs::status(log_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StartupFailureReport, ALogFolderThatCannotBeMadeLeavesOnlyStandardError) {
  std::ofstream(root_ / "tolvenar") << "a file where the folder belongs";
  testing::internal::CaptureStderr();
  report_startup_failure("tolvenar-agentd failed to start: x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tolvenar-agentd failed to start: x\n");
  EXPECT_FALSE(fs::exists(log_file()));
}

}  // namespace
}  // namespace tq_agentd::agentd
