// The start-up hook's order, lines and one failure, with the window system's steps recorded.
#include "lib/setup.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scripted_agent.hpp"
#include "support/shell_fixture.hpp"

namespace tolvenar_desktop {
namespace {

using ::testing::HasSubstr;

struct Case {
  const char* name;
  std::expected<void, std::string> tray, facility, shortcut;
  std::vector<std::string> steps;  // taken, in order
  std::string line;                // the hook's line after the agent check
  bool fails;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"all well",
       {},
       {},
       {},
       {"tray", "facility", "shortcut"},
       "[tolvenar] global shortcut Ctrl+Alt+T registered\n",
       false},
      {"key taken",
       {},
       {},
       std::unexpected(std::string("the key is grabbed by another program")),
       {"tray", "facility", "shortcut"},
       "[tolvenar] warning: could not register the global shortcut Ctrl+Alt+T: the key is grabbed "
       "by another program. The app works normally; the hotkey simply will not fire.\n",
       false},
      {"no facility",
       {},
       std::unexpected(std::string("no X11")),
       {},
       {"tray", "facility"},
       "[tolvenar] warning: global shortcut plugin unavailable: no X11\n",
       false},
      {"no tray", std::unexpected(std::string("no icon")), {}, {}, {"tray"}, "", true},
  };
  return table;
}

TEST(StartupHook, TheStepsRunInOrderAndOnlyATrayFailureEndsStartUp) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // No agent answers and none can be started: the check writes its line, start-up goes on.
    testing::RuntimeDir runtime_dir;
    testing::ShellFixture fixture("/nonexistent/tolvenar-agentd");
    std::vector<std::string> taken;
    auto step = [&taken](const char* name, std::expected<void, std::string> outcome) {
      return [&taken, name, outcome] {
        taken.emplace_back(name);
        return outcome;
      };
    };
    const StartupSteps steps{step("tray", c.tray), step("facility", c.facility),
                             step("shortcut", c.shortcut)};
    ::testing::internal::CaptureStderr();
    auto ready = setup(fixture.shell.context(), steps);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(taken, c.steps);
    EXPECT_EQ(ready.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_EQ(ready.error(), "no icon");
    }
    EXPECT_EQ(err,
              "could not launch the Tolvenar agent automatically: No such file or directory (os "
              "error 2)\n" +
                  c.line);
  }
}

TEST(StartupHook, AnAgentThatNeverAnswersHoldsTheWindowOnlyUpToTheBound) {
  // It accepts and never answers: the probe alone would take its full bounds (seconds). The line
  // says the hook stopped waiting and went on.
  const auto silent = [](testing::Socket& s) {
    testing::read_request(s);
    // Holds the connection open until the client gives up and closes it.
    char byte;
    asio::error_code ec;
    asio::read(s, asio::buffer(&byte, 1), ec);
  };
  testing::ScriptedAgent agent({silent, silent});
  testing::ShellFixture fixture("/nonexistent/tolvenar-agentd");
  const auto ok = [] { return std::expected<void, std::string>(); };
  ::testing::internal::CaptureStderr();
  auto ready = setup(fixture.shell.context(), StartupSteps{ok, ok, ok}, std::chrono::seconds(1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ready.has_value());
  EXPECT_THAT(err, HasSubstr("[tolvenar] warning: the agent did not answer within 1 s; the window "
                             "opens without waiting for it\n[tolvenar] global shortcut Ctrl+Alt+T "
                             "registered\n"));
}

}  // namespace
}  // namespace tolvenar_desktop
