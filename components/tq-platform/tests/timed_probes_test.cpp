#include "tq_platform/timed_probes.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tq_core/log.hpp"
#include "tq_core/testing/async.hpp"
#include "x11_desktop.hpp"
#include "xvfb.hpp"

namespace tq_platform {
namespace {

using tq_core::WallDuration;
using tq_core::testing::run;
using Clock = std::chrono::steady_clock;

// Long enough for a call that is not held to finish on a busy machine.
const WallDuration kShortLimit = WallDuration::from_millis(300);

// A desktop whose calls can be held inside the platform, as a stopped X server holds them.
class HeldDesktop final : public Platform {
 public:
  void hold() {
    std::lock_guard guard(lock_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard guard(lock_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Waits until `n` calls have come in.
  void wait_for_calls(int n) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return calls_ >= n; });
  }
  int calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }
  std::vector<Clock::time_point> abandoned() const {
    std::lock_guard guard(lock_);
    return abandoned_;
  }
  int returned() const {
    std::lock_guard guard(lock_);
    return returned_;
  }
  void wait_for_returns(int n) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return returned_ >= n; });
  }
  int samples() const {
    std::lock_guard guard(lock_);
    return samples_;
  }
  std::thread::id last_thread() const {
    std::lock_guard guard(lock_);
    return last_thread_;
  }

  std::optional<ForegroundWindow> foreground_window() override {
    enter();
    return ForegroundWindow{"editor", "notes.txt"};
  }
  WallDuration idle_time() override {
    enter();
    return WallDuration::from_secs(5);
  }
  InputSample sample_input() override {
    {
      std::lock_guard guard(lock_);
      ++samples_;
    }
    enter();
    return InputSample{WallDuration::from_secs(5), 7, 9};
  }
  SystemSnapshot system_info() override { return {}; }
  std::expected<CapturedFrame, std::string> capture_primary_display() override {
    enter();
    return CapturedFrame{{1, 2, 3, 4}, 1, 1};
  }
  void abandon_calls(Clock::time_point since) override {
    std::lock_guard guard(lock_);
    abandoned_.push_back(since);
  }

 private:
  void enter() {
    std::unique_lock guard(lock_);
    ++calls_;
    last_thread_ = std::this_thread::get_id();
    changed_.notify_all();
    changed_.wait(guard, [&] { return !held_; });
    ++returned_;
    changed_.notify_all();
  }

  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
  int calls_ = 0;
  int samples_ = 0;
  int returned_ = 0;
  std::thread::id last_thread_;
  std::vector<Clock::time_point> abandoned_;
};

TEST(TimedProbes, AnswersComeFromTheProbeThread) {
  auto desktop = std::make_shared<HeldDesktop>();
  TimedProbes probes(desktop);
  EXPECT_EQ(run(probes.foreground_window()), (ForegroundWindow{"editor", "notes.txt"}));
  EXPECT_EQ(run(probes.idle_time()), WallDuration::from_secs(5));
  EXPECT_EQ(run(probes.sample_input()), (InputSample{WallDuration::from_secs(5), 7, 9}));
  const auto frame = run(probes.capture_primary_display());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->pixels.size(), 4u);
  EXPECT_NE(desktop->last_thread(), std::this_thread::get_id());
  EXPECT_TRUE(desktop->abandoned().empty());
}

// Runs `op` on `io` to its end once the desktop has taken up `calls` calls.
template <typename T>
T run_once_inside(asio::io_context& io, HeldDesktop& desktop, int calls, asio::awaitable<T> op) {
  tq_core::testing::OutcomeOf<T> outcome;
  tq_core::testing::start(io.get_executor(), std::move(op), outcome);
  tq_core::testing::poll(io);
  desktop.wait_for_calls(calls);
  while (!outcome.done && io.run_one() > 0) {
  }
  return std::move(*outcome.value);
}

TEST(TimedProbes, AStuckCallIsGivenUpAndAnsweredAsForAnAbsentDesktopUntilItReturns) {
  tq_core::log::ScopedCapture logs;
  auto desktop = std::make_shared<HeldDesktop>();
  TimedProbes probes(desktop, kShortLimit);
  desktop->hold();

  asio::io_context io;
  const Clock::time_point before = Clock::now();
  const WallDuration idle = run_once_inside(io, *desktop, 1, probes.idle_time());
  const Clock::time_point after = Clock::now();
  // The platform is told when the stuck call began, and idle counts from then.
  const auto abandoned = desktop->abandoned();
  ASSERT_EQ(abandoned.size(), 1u);
  EXPECT_GE(abandoned[0], before);
  EXPECT_LE(abandoned[0], after);
  EXPECT_GT(idle, WallDuration::zero());
  EXPECT_LE(idle, WallDuration::from_nanos(static_cast<std::uint64_t>(
                      std::chrono::nanoseconds(after - abandoned[0]).count())));

  // While the call is stuck the others do not queue behind it: each gets its fallback.
  EXPECT_EQ(run(probes.foreground_window()), std::nullopt);
  const InputSample sample = run(probes.sample_input());
  EXPECT_FALSE(sample.desktop_answered);
  EXPECT_GE(sample.idle, idle);
  const auto frame = run(probes.capture_primary_display());
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error(), "the desktop did not answer within 300 ms");
  EXPECT_EQ(desktop->calls(), 1);
  EXPECT_EQ(desktop->abandoned().size(), 1u) << "the connection is dropped once per stall";
  EXPECT_EQ(logs->with_message("the desktop did not answer a probe within its time limit; "
                               "dropping the connection and answering as for an absent desktop "
                               "until it does")
                .size(),
            1u);

  desktop->release();
  std::optional<ForegroundWindow> window;
  for (int attempt = 0; attempt < 100 && !window; ++attempt) {
    window = run(probes.foreground_window());
    if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(window, (ForegroundWindow{"editor", "notes.txt"}));
  EXPECT_FALSE(logs->with_message("a desktop probe returned after its time limit").empty());
}

TEST(TimedProbes, ACancelledCallerLeavesAndItsCallNeverRuns) {
  auto desktop = std::make_shared<HeldDesktop>();
  TimedProbes probes(desktop, WallDuration::from_secs(60));
  desktop->hold();
  asio::io_context io;
  tq_core::testing::OutcomeOf<WallDuration> first;
  tq_core::testing::start(io.get_executor(), probes.idle_time(), first);
  tq_core::testing::poll(io);
  desktop->wait_for_calls(1);

  asio::cancellation_signal cancel;
  tq_core::testing::OutcomeOf<InputSample> queued;
  tq_core::testing::start(io.get_executor(), probes.sample_input(), queued, &cancel);
  tq_core::testing::poll(io);
  EXPECT_FALSE(queued.done);
  cancel.emit(asio::cancellation_type::terminal);
  while (!queued.done && io.run_one() > 0) {
  }
  EXPECT_TRUE(queued.aborted());

  desktop->release();
  while (!first.done && io.run_one() > 0) {
  }
  EXPECT_EQ(first.value, WallDuration::from_secs(5));
  // A call made afterwards runs after the place the cancelled one had in the queue.
  EXPECT_TRUE(run(probes.foreground_window()).has_value());
  EXPECT_EQ(desktop->calls(), 2);
  EXPECT_EQ(desktop->samples(), 0);
}

TEST(TimedProbes, GoingAwayDoesNotWaitForAStuckCall) {
  tq_core::log::ScopedCapture logs;
  auto desktop = std::make_shared<HeldDesktop>();
  desktop->hold();
  {
    TimedProbes probes(desktop, kShortLimit);
    asio::io_context io;
    EXPECT_EQ(run_once_inside(io, *desktop, 1, probes.foreground_window()), std::nullopt);
  }  // returns although the probe thread is still inside the call
  EXPECT_EQ(desktop->returned(), 0);
  desktop->release();
  // The thread finishes the call on its own, with the platform kept alive meanwhile, says so and
  // ends.
  desktop->wait_for_returns(1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (!logs->with_message("a desktop probe returned after its time limit").empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(logs->with_message("a desktop probe returned after its time limit").size(), 1u);
}

// The whole way down to a stopped X server: a call stuck in Xlib costs one time limit, and the
// connection, dropped and opened again, answers once the server runs again.
TEST(TimedProbesOnX11, AStoppedServerCostsATimeLimitAndIsReadAgainOnceItRuns) {
  testing::Xvfb server;
  ASSERT_TRUE(server.running());
  testing::Desktop d(server.name());
  const Window w = d.make_window();
  d.set_bytes(w, "_NET_WM_NAME", d.atom("UTF8_STRING"), "Ledger");
  d.set_cardinal(w, "_NET_WM_PID", XA_CARDINAL, static_cast<unsigned long>(getpid()));
  d.activate(w);
  TimedProbes probes(open_platform({server.name()}), WallDuration::from_secs(1));
  ASSERT_TRUE(run(probes.foreground_window()).has_value());

  server.pause();
  EXPECT_EQ(run(probes.foreground_window()), std::nullopt);
  EXPECT_FALSE(run(probes.sample_input()).desktop_answered);
  EXPECT_FALSE(run(probes.capture_primary_display()).has_value());
  EXPECT_GT(run(probes.idle_time()), WallDuration::zero());

  server.resume();
  std::optional<ForegroundWindow> window;
  for (int attempt = 0; attempt < 100 && !window; ++attempt) {
    window = run(probes.foreground_window());
    if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->window_title, "Ledger");
  EXPECT_TRUE(run(probes.sample_input()).desktop_answered);
}

}  // namespace
}  // namespace tq_platform
