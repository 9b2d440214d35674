#include "linux/system_info.hpp"

#include <gtest/gtest.h>

namespace tq_platform::linux_impl {
namespace {

TEST(OsRelease, ReadsShellQuotedAssignments) {
  const auto values = parse_os_release(
      "# comment\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "NAME='Debian GNU/Linux'\n"
      "VERSION_ID=\"12\"\r\n"
      "ID=debian\n"
      "QUOTED=\"say \\\"hi\\\" \\$HOME\"\n"
      "  \n"
      "broken line\n");
  EXPECT_EQ(values.at("NAME"), "Debian GNU/Linux");
  EXPECT_EQ(values.at("VERSION_ID"), "12");
  EXPECT_EQ(values.at("ID"), "debian");
  EXPECT_EQ(values.at("QUOTED"), "say \"hi\" $HOME");
  EXPECT_EQ(values.size(), 5u);
}

TEST(OsRelease, VersionNamesTheDistributionThenTheKernel) {
  struct Case {
    std::map<std::string, std::string> os_release;
    const char* kernel;
    const char* version;
  };
  const Case cases[] = {
      {{{"NAME", "Debian GNU/Linux"}, {"VERSION_ID", "12"}},
       "6.1.0-18-amd64",
       "Debian GNU/Linux 12 (6.1.0-18-amd64)"},
      {{{"NAME", "Arch Linux"}}, "6.7.4-arch1-1", "Arch Linux (6.7.4-arch1-1)"},
      {{{"ID", "alpine"}, {"VERSION_ID", "3.19.1"}}, "", "alpine 3.19.1"},
      {{}, "6.1.0", "6.1.0"},
      {{}, "", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_os_version(c.os_release, c.kernel), c.version);
}

TEST(SystemSnapshot, ReportsThisMachine) {
  const auto s = read_system_snapshot();
  EXPECT_EQ(s.os_name, "Linux");
  EXPECT_NE(s.os_version, "unknown");
  EXPECT_FALSE(s.hostname.empty());
  EXPECT_GT(s.total_memory_bytes, 0u);
}

}  // namespace
}  // namespace tq_platform::linux_impl
