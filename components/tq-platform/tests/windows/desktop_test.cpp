#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

#include "test_window.hpp"
#include "tq_platform/probes.hpp"

// The probes against a Wine desktop on a private X server: run by the test
// wine.platform_desktop under xvfb-run, never in the headless run.
namespace tq_platform {
namespace {

using tq_platform::testing::TestWindow;

using namespace std::chrono_literals;

template <typename F>
bool eventually(F condition) {
  for (int i = 0; i < 100; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Input from outside the program, as the user's would come: the X server's test extension.
// Wine sees the X server's input through its own windows, so the pointer moves inside one.
void move_the_pointer(int x, int y) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring command =
      L"Z:\\usr\\bin\\xdotool mousemove " + std::to_wstring(x) + L" " + std::to_wstring(y);
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi));
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST(WindowsDesktop, TheWindowInFrontWithItsTitleCutTo511Units) {
  const std::wstring title = L"\u00e9" + std::wstring(599, L'x');
  TestWindow window(title, RGB(200, 30, 40));
  const auto platform = open_platform();
  std::optional<ForegroundWindow> seen;
  ASSERT_TRUE(eventually([&] {
    seen = platform->foreground_window();
    return seen && seen->window_title && seen->window_title->starts_with("\xC3\xA9xx");
  })) << (seen ? seen->application : "no window");
  EXPECT_EQ(seen->application, "tq-platform-tests.exe");
  EXPECT_EQ(*seen->window_title, "\xC3\xA9" + std::string(510, 'x'));
}

TEST(WindowsDesktop, IdleTimeGrowsAndInputResetsIt) {
  TestWindow window(L"input", RGB(0, 0, 255));
  const auto platform = open_platform();
  move_the_pointer(20, 20);
  ASSERT_TRUE(eventually([&] { return platform->idle_time().as_millis_saturating() < 1000; }));
  std::this_thread::sleep_for(1500ms);
  const std::uint64_t idle = platform->idle_time().as_millis_saturating();
  EXPECT_GE(idle, 1400u);
  const InputSample before = platform->sample_input();
  move_the_pointer(27, 27);
  EXPECT_TRUE(
      eventually([&] { return platform->idle_time().as_millis_saturating() < idle - 1000; }));
  const InputSample after = platform->sample_input();
  EXPECT_EQ(after.x - before.x, 7);
  EXPECT_EQ(after.y - before.y, 7);
}

TEST(WindowsDesktop, CapturesThePrimaryMonitorInRgba) {
  TestWindow window(L"capture", RGB(200, 30, 40));
  std::this_thread::sleep_for(300ms);
  const auto frame = open_platform()->capture_primary_display();
  ASSERT_TRUE(frame) << frame.error();
  // The private X server's screen (xvfb-run -s "-screen 0 800x600x24").
  EXPECT_EQ(frame->width, 800u);
  EXPECT_EQ(frame->height, 600u);
  ASSERT_EQ(frame->pixels.size(), 800u * 600u * 4u);
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (static_cast<std::size_t>(y) * frame->width + x) * 4;
    return std::array{frame->pixels[i], frame->pixels[i + 1], frame->pixels[i + 2],
                      frame->pixels[i + 3]};
  };
  EXPECT_EQ(pixel(100, 75), (std::array<std::uint8_t, 4>{200, 30, 40, 255}));
  EXPECT_NE(pixel(500, 400), pixel(100, 75));
}

}  // namespace
}  // namespace tq_platform
