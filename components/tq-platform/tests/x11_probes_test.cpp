#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tq_core/log.hpp"
#include "tq_platform/probes.hpp"
#include "x11_desktop.hpp"
#include "xvfb.hpp"

namespace tq_platform {
namespace {

using tq_platform::testing::Desktop;
using tq_platform::testing::run_on_display;
using tq_platform::testing::Xvfb;

std::string own_program_name() {
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

std::array<std::uint8_t, 4> pixel(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * f.width + x) * 4;
  return {f.pixels[i], f.pixels[i + 1], f.pixels[i + 2], f.pixels[i + 3]};
}

class X11ProbesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << "Xvfb did not start";
    desktop_ = std::make_unique<Desktop>(server_.name());
    ASSERT_NE(desktop_->get(), nullptr);
    platform_ = open_platform({server_.name()});
  }

  Xvfb server_{"640x480x24"};
  std::unique_ptr<Desktop> desktop_;
  std::shared_ptr<Platform> platform_;
};

TEST_F(X11ProbesTest, ForegroundWindowIsReportedWithItsTitleAndProgram) {
  auto& d = *desktop_;
  const Atom utf8 = d.atom("UTF8_STRING");
  const Window w = d.make_window();
  d.set_bytes(w, "_NET_WM_NAME", utf8, "Quarterly report \xE2\x80\x94 draft \xE2\x9C\x93");
  d.set_cardinal(w, "_NET_WM_PID", XA_CARDINAL, static_cast<unsigned long>(getpid()));
  d.activate(w);

  const auto window = platform_->foreground_window();
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->application, own_program_name());
  EXPECT_EQ(window->window_title, "Quarterly report \xE2\x80\x94 draft \xE2\x9C\x93");
}

TEST_F(X11ProbesTest, WindowTitlesAreMadeValidAndCutLikeAWindowsTitleBuffer) {
  auto& d = *desktop_;
  const Atom utf8 = d.atom("UTF8_STRING");
  struct Text {
    Atom type;
    std::string value;
  };
  struct Case {
    std::optional<Text> net_wm_name;
    std::optional<Text> wm_name;
    std::optional<std::string> title;
  };
  using namespace std::string_literals;
  const std::string long_title(600, 'x');
  std::string astral_at_the_edge(510, 'a');
  astral_at_the_edge += "\xF0\x9F\x98\x80";  // needs units 511 and 512: left out whole
  const Text legacy{XA_STRING, "Editor"};
  const Case cases[] = {
      {Text{utf8, "bad \xFF byte"}, {}, "bad \xEF\xBF\xBD byte"},
      {Text{utf8, long_title}, {}, std::string(511, 'x')},
      {Text{utf8, astral_at_the_edge}, {}, std::string(510, 'a')},
      {{}, Text{XA_STRING, "caf\xE9"}, "caf\xC3\xA9"},  // Latin-1 legacy title
      {{}, Text{utf8, "na\xC3\xAFve"}, "na\xC3\xAFve"},
      {Text{utf8, ""}, {}, std::nullopt},
      // NULs are taken out wherever the title comes from.
      {Text{utf8, "Inbox\0 \0(3)"s}, {}, "Inbox (3)"},
      {{}, Text{XA_STRING, "Term\0inal"s}, "Terminal"},
      // Whenever _NET_WM_NAME gives no UTF-8 text, WM_NAME does.
      {Text{XA_STRING, "a title of the wrong type"}, legacy, "Editor"},
      {Text{utf8, "\0\0"s}, legacy, "Editor"},
      {Text{utf8, ""}, legacy, "Editor"},
  };
  for (const auto& c : cases) {
    const Window w = d.make_window();
    if (c.net_wm_name) d.set_bytes(w, "_NET_WM_NAME", c.net_wm_name->type, c.net_wm_name->value);
    if (c.wm_name) d.set_bytes(w, "WM_NAME", c.wm_name->type, c.wm_name->value);
    d.set_cardinal(w, "_NET_WM_PID", XA_CARDINAL, static_cast<unsigned long>(getpid()));
    d.activate(w);
    const auto window = platform_->foreground_window();
    ASSERT_TRUE(window.has_value()) << c.title.value_or("(none)");
    EXPECT_EQ(window->window_title, c.title);
  }
}

TEST_F(X11ProbesTest, NoWindowIsReportedWithoutANameableOwner) {
  auto& d = *desktop_;
  EXPECT_EQ(platform_->foreground_window(), std::nullopt) << "no active window property";

  const Window without_pid = d.make_window();
  d.set_bytes(without_pid, "_NET_WM_NAME", d.atom("UTF8_STRING"), "a title alone");
  d.activate(without_pid);
  EXPECT_EQ(platform_->foreground_window(), std::nullopt) << "no _NET_WM_PID";

  const Window gone_process = d.make_window();
  d.set_cardinal(gone_process, "_NET_WM_PID", XA_CARDINAL, 0x7ffffff0);
  d.activate(gone_process);
  EXPECT_EQ(platform_->foreground_window(), std::nullopt) << "no such process";

  const Window destroyed = d.make_window();
  d.activate(destroyed);
  XDestroyWindow(d.get(), destroyed);
  XSync(d.get(), False);
  EXPECT_EQ(platform_->foreground_window(), std::nullopt) << "the window is gone (BadWindow)";

  // The X error above did not break the connection.
  EXPECT_TRUE(platform_->capture_primary_display().has_value());
}

TEST_F(X11ProbesTest, IdleTimeGrowsAndResetsAfterInput) {
  ASSERT_EQ(run_on_display(server_.name(), {"xdotool", "mousemove", "10", "10"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto before = platform_->idle_time();
  EXPECT_GE(before, tq_core::WallDuration::from_millis(1000));
  ASSERT_EQ(run_on_display(server_.name(), {"xdotool", "mousemove", "20", "20"}), 0);
  const auto after = platform_->idle_time();
  EXPECT_LT(after, before);
  EXPECT_LT(platform_->sample_input().idle, before);
}

TEST_F(X11ProbesTest, CursorPositionIsReadBack) {
  ASSERT_EQ(run_on_display(server_.name(), {"xdotool", "mousemove", "123", "45"}), 0);
  const auto sample = platform_->sample_input();
  EXPECT_EQ(sample.x, 123);
  EXPECT_EQ(sample.y, 45);
}

TEST_F(X11ProbesTest, CapturedFrameHasTheScreenSizeAndColours) {
  desktop_->fill(0, 0, 320, 480, 0xFF0000);
  desktop_->fill(320, 0, 320, 480, 0x0080FF);
  const auto frame = platform_->capture_primary_display();
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->width, 640u);
  EXPECT_EQ(frame->height, 480u);
  ASSERT_EQ(frame->pixels.size(), 640u * 480u * 4u);
  EXPECT_EQ(pixel(*frame, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*frame, 319, 479), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*frame, 320, 0), (std::array<std::uint8_t, 4>{0, 128, 255, 255}));
  EXPECT_EQ(pixel(*frame, 639, 479), (std::array<std::uint8_t, 4>{0, 128, 255, 255}));
}

TEST(X11Capture, ThePrimaryOfTwoMonitorsIsCaptured) {
  Xvfb server("1600x600x24");
  ASSERT_TRUE(server.running());
  Desktop d(server.name());
  d.fill(0, 0, 1000, 600, 0x00FF00);
  d.fill(1000, 0, 600, 600, 0x0000FF);
  d.add_monitor("LEFT", 0, 0, 1000, 600, false);
  d.add_monitor("RIGHT", 1000, 0, 600, 600, true);

  auto platform = open_platform({server.name()});
  const auto frame = platform->capture_primary_display();
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->width, 600u);
  EXPECT_EQ(frame->height, 600u);
  EXPECT_EQ(pixel(*frame, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(*frame, 599, 599), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
}

TEST(X11Capture, WithoutAPrimaryMonitorTheFirstIsCaptured) {
  Xvfb server("1600x600x24");
  ASSERT_TRUE(server.running());
  Desktop d(server.name());
  d.fill(0, 0, 1000, 600, 0x00FF00);
  d.add_monitor("LEFT", 0, 0, 1000, 600, false);
  d.add_monitor("RIGHT", 1000, 0, 600, 600, false);

  const auto frame = open_platform({server.name()})->capture_primary_display();
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->width, 1000u);
  EXPECT_EQ(pixel(*frame, 999, 0), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
}

// A width that is no multiple of four pixels and a place off the screen's origin: the conversion
// goes in blocks of pixels and the read starts inside the server's image.
TEST(X11Capture, AMonitorOfOddSizeAndPlaceIsReadToItsLastPixel) {
  Xvfb server("1600x600x24");
  ASSERT_TRUE(server.running());
  Desktop d(server.name());
  d.fill(0, 0, 1600, 600, 0x102030);
  d.fill(3, 5, 1, 1, 0xFF0000);
  d.fill(1003, 595, 1, 1, 0x00FF80);
  d.add_monitor("ODD", 3, 5, 1001, 591, true);

  const auto frame = open_platform({server.name()})->capture_primary_display();
  ASSERT_TRUE(frame.has_value()) << frame.error();
  ASSERT_EQ(frame->width, 1001u);
  ASSERT_EQ(frame->height, 591u);
  EXPECT_EQ(pixel(*frame, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*frame, 1, 0), (std::array<std::uint8_t, 4>{16, 32, 48, 255}));
  EXPECT_EQ(pixel(*frame, 999, 590), (std::array<std::uint8_t, 4>{16, 32, 48, 255}));
  EXPECT_EQ(pixel(*frame, 1000, 590), (std::array<std::uint8_t, 4>{0, 255, 128, 255}));
}

// The memory shared with the server lives for one capture: kept, it would hold a frame's worth
// of memory in the server between screenshots minutes apart.
TEST(X11Capture, NoSharedMemoryOutlivesACapture) {
  Xvfb server("1280x720x24");
  ASSERT_TRUE(server.running());
  auto platform = open_platform({server.name()});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(platform->capture_primary_display().has_value());
  for (const std::string& process : {std::string("self"), std::to_string(server.pid())}) {
    std::ifstream maps("/proc/" + process + "/maps");
    ASSERT_TRUE(maps.is_open());
    for (std::string line; std::getline(maps, line);) {
      EXPECT_EQ(line.find("tolvenar-screen"), std::string::npos) << process << ": " << line;
      EXPECT_EQ(line.find("SYSV"), std::string::npos) << process << ": " << line;
    }
  }
}

TEST(X11Capture, EachCaptureTakesTheScreenAndMonitorsAsTheyAreNow) {
  Xvfb server("1600x1200x24");  // the largest size RandR may give it later
  ASSERT_TRUE(server.running());
  Desktop d(server.name());
  ASSERT_TRUE(d.resize(1280, 720));
  auto platform = open_platform({server.name()});
  auto frame = platform->capture_primary_display();
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 720u);

  ASSERT_TRUE(d.resize(1600, 1200));
  frame = platform->capture_primary_display();
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->width, 1600u);
  EXPECT_EQ(frame->height, 1200u);

  // A monitor placed wholly beyond the width the connection started with.
  d.fill(1280, 0, 320, 1200, 0x0000FF);
  d.add_monitor("BEYOND", 1280, 0, 320, 1200, true);
  frame = platform->capture_primary_display();
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->width, 320u);
  EXPECT_EQ(frame->height, 1200u);
  EXPECT_EQ(pixel(*frame, 319, 1199), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
}

TEST(X11Idle, WithoutTheScreenSaverExtensionIdleFollowsThePointer) {
  Xvfb server(testing::XvfbOptions{.arguments = {"-extension", "MIT-SCREEN-SAVER"}});
  ASSERT_TRUE(server.running());
  tq_core::log::ScopedCapture logs;
  auto platform = open_platform({server.name()});
  (void)platform->sample_input();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const auto still = platform->idle_time();
  EXPECT_GE(still, tq_core::WallDuration::from_secs(1)) << "no input seen: idle grows";

  ASSERT_EQ(run_on_display(server.name(), {"xdotool", "mousemove", "50", "60"}), 0);
  const auto moved = platform->sample_input();
  EXPECT_LT(moved.idle, still);
  EXPECT_EQ(moved.x, 50);
  EXPECT_TRUE(moved.desktop_answered);

  const auto warnings = logs->with_message(
      "the X display has no MIT-SCREEN-SAVER extension; idle time is taken from the pointer's "
      "movement alone");
  ASSERT_EQ(warnings.size(), 1u) << "reported once, at the first call";
  EXPECT_EQ(warnings[0].level, tq_core::log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "tq_platform::x11");
}

void expect_fallbacks(Platform& platform) {
  EXPECT_EQ(platform.foreground_window(), std::nullopt);
  const InputSample sample = platform.sample_input();
  EXPECT_FALSE(sample.desktop_answered);
  EXPECT_EQ(sample.x, 0);
  EXPECT_EQ(sample.y, 0);
  const auto frame = platform.capture_primary_display();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error(), "no display available to capture");
  EXPECT_NE(platform.system_info().hostname, "");
}

TEST(X11WithoutDisplay, EveryProbeAnswersWithItsFallback) {
  tq_core::log::ScopedCapture logs;
  unsetenv("DISPLAY");
  auto platform = open_platform();
  expect_fallbacks(*platform);
  expect_fallbacks(*open_platform({":65000"}));  // a display no server answers
  EXPECT_EQ(logs->with_message("no X display answers").size(), 2u) << "once per platform";
}

TEST(X11WithoutDisplay, ALostDisplayCountsAsAnAbsentUserUntilOneAnswersAgain) {
  auto first = testing::start_on_spare_display();
  ASSERT_TRUE(first->running());
  const std::string name = first->name();
  tq_core::log::ScopedCapture logs;
  setenv("DISPLAY", name.c_str(), 1);  // as the agent finds it
  auto platform = open_platform();
  ASSERT_TRUE(platform->capture_primary_display().has_value());
  ASSERT_EQ(run_on_display(name, {"xdotool", "mousemove", "10", "10"}), 0);

  first->stop();
  expect_fallbacks(*platform);  // the process goes on
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Idle counts from the loss, not from the last input the server saw before it went.
  const auto idle = platform->idle_time();
  EXPECT_GE(idle, tq_core::WallDuration::from_secs(1));
  EXPECT_LT(idle, tq_core::WallDuration::from_secs(60));
  EXPECT_GE(platform->sample_input().idle, idle);

  Xvfb second(testing::XvfbOptions{.display = name});
  ASSERT_TRUE(second.running());
  const auto frame = platform->capture_primary_display();
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->width, 640u);
  EXPECT_TRUE(platform->sample_input().desktop_answered);

  EXPECT_EQ(logs->with_message("lost the connection to the X display").size(), 1u);
  EXPECT_EQ(logs->with_message("connected to the X display").size(), 2u)
      << "the first connection and the one after the loss";
}

}  // namespace
}  // namespace tq_platform
