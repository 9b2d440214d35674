// Collection in the running agent: a restored session on a private X server with a window in
// front, the company's device policy shortening the screenshot interval, and tracking started and
// stopped over IPC; then the same with an X server that goes away or stops answering. What the
// collectors saw is read back from the database and the outbox.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tq_agent_harness/agent_process.hpp"
#include "tq_fake_odoo/fake_odoo.hpp"
#include "tq_security/crypto.hpp"
#include "tq_system/agent_secrets.hpp"
#include "tq_system/database.hpp"
#include "tq_system/requests.hpp"
#include "x11_desktop.hpp"
#include "xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using tq_agent_harness::AgentHome;
using tq_agent_harness::AgentProcess;
using tq_fake_odoo::Behaviour;
using tq_fake_odoo::Endpoint;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;
using tq_system::ask;
using tq_system::StoredObservation;

// The payload kinds by their index in tq_core::ObservationPayload.
constexpr const char* kKindNames[] = {"active_window", "idle_status", "activity_level",
                                      "screenshot",    "system_info", "other"};

const char* kind_of(const StoredObservation& o) {
  return o.payload ? kKindNames[o.payload->index()] : "<unreadable>";
}

std::map<std::string, int> count_kinds(const std::vector<StoredObservation>& observations) {
  std::map<std::string, int> counts;
  for (const auto& o : observations) ++counts[kind_of(o)];
  return counts;
}

template <typename T>
const T* first_of(const std::vector<StoredObservation>& observations) {
  for (const auto& o : observations)
    if (o.payload && std::holds_alternative<T>(*o.payload)) return &std::get<T>(*o.payload);
  return nullptr;
}

std::string own_program_name() {
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

const IpcResponse kAck = IpcResponse::Ack{};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The observations of one kind that occurred after `after_ms`.
template <typename T>
std::vector<std::pair<std::int64_t, T>> after(const std::vector<StoredObservation>& observations,
                                              std::int64_t after_ms) {
  std::vector<std::pair<std::int64_t, T>> out;
  for (const auto& o : observations)
    if (o.occurred_at_ms > after_ms && o.payload && std::holds_alternative<T>(*o.payload))
      out.emplace_back(o.occurred_at_ms, std::get<T>(*o.payload));
  return out;
}

class CollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tq_system::clear_agent_secrets();
    ASSERT_TRUE(display_->running()) << "Xvfb did not start";
    ASSERT_NE(desktop_->get(), nullptr);
    home_.set_env("DISPLAY", display_->name());
    home_.set_env("TOLVENAR_ODOO_BASE_URL", server_.base_url());
    home_.set_env("TOLVENAR_ODOO_API_KEY", server_.api_key());
  }
  void TearDown() override { tq_system::clear_agent_secrets(); }

  // A window of this test program in front, as a window manager would announce it.
  void put_window_in_front(std::string_view title) {
    const Window w = desktop_->make_window();
    desktop_->set_bytes(w, "_NET_WM_NAME", desktop_->atom("UTF8_STRING"), title);
    desktop_->set_cardinal(w, "_NET_WM_PID", XA_CARDINAL, static_cast<unsigned long>(getpid()));
    desktop_->activate(w);
  }

  // The X server goes away (its clients with it), and later a new one takes the same name.
  void kill_display() {
    desktop_.reset();
    display_->stop();
  }
  void restart_display() {
    display_ = std::make_unique<tq_platform::testing::Xvfb>(
        tq_platform::testing::XvfbOptions{.geometry = "1280x720x24", .display = display_name_});
    desktop_ = std::make_unique<tq_platform::testing::Desktop>(display_->name());
  }

  // Real pointer input through the XTEST extension, which the server counts as user activity.
  void nudge_pointer() {
    if (!desktop_) return;  // no display to move it on
    nudges_ = (nudges_ + 1) % 8;
    const int x = 100 + nudges_ * 40, y = 100 + nudges_ * 25;
    tq_platform::testing::run_on_display(
        display_name_, {"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
  }

  std::vector<StoredObservation> observations() const {
    return tq_system::stored_observations(home_.database_path());
  }

  // Polls `done` about every second for at most `limit`, with the pointer moving meanwhile.
  bool eventually_while_active(std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      nudge_pointer();
      std::this_thread::sleep_for(1s);
    }
    return done();
  }

  // Waits until the agent serves, starts tracking and waits until the window in front was read.
  void start_tracking(AgentProcess& agent) {
    ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
    ASSERT_EQ(ask(agent, IpcRequest::StartTracking{}), kAck);
    ASSERT_TRUE(eventually_while_active(
        30s, [&] { return !after<tq_core::ActiveWindow>(observations(), 0).empty(); }));
  }

  std::uint64_t screenshot_count(AgentProcess& agent) {
    const auto report = tq_system::health(agent);
    return report ? report->screenshot_count : ~0ull;
  }

  std::unique_ptr<tq_platform::testing::Xvfb> display_ =
      tq_platform::testing::start_on_spare_display({.geometry = "1280x720x24"});
  std::string display_name_ = display_->name();
  std::unique_ptr<tq_platform::testing::Desktop> desktop_ =
      std::make_unique<tq_platform::testing::Desktop>(display_name_);
  tq_fake_odoo::FakeOdooServer server_;
  AgentHome home_;
  int nudges_ = 0;
};

TEST_F(CollectionTest, TrackingCollectsSealedObservationsAndStoppingItEndsCollection) {
  // The company asks for a screenshot every 30 s of tracked time instead of every 10 minutes: the
  // gate, checked every 30 s, then opens at its first check while tracking is active.
  server_.set(Endpoint::Config, Behaviour{.body = R"({"screenshot_interval_seconds":30})"});
  put_window_in_front("Quarterly report");
  tq_system::seed_signed_in_user(home_);

  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  // The policy is read in the background of the start.
  ASSERT_TRUE(eventually_while_active(10s, [&] {
    return !home_.log_lines_with("adopted the company's screenshot interval").empty();
  }));
  EXPECT_EQ(server_.requests_to(Endpoint::Config).size(), 1u);
  EXPECT_EQ(screenshot_count(agent), 0u);
  // Nothing is collected before tracking starts.
  EXPECT_TRUE(observations().empty());

  ASSERT_EQ(ask(agent, IpcRequest::StartTracking{}), kAck);
  // The slowest to arrive: the activity level after its 28-second sampling window, and the
  // screenshot at the gate's first check with tracking active. System information is not among
  // them: its job runs once at the agent's start, before tracking can be active, and then every
  // six hours.
  const std::set<std::string> expected_kinds = {"active_window", "idle_status", "activity_level",
                                                "screenshot"};
  ASSERT_TRUE(eventually_while_active(
      90s,
      [&] {
        const auto counts = count_kinds(observations());
        return std::all_of(expected_kinds.begin(), expected_kinds.end(),
                           [&](const std::string& kind) { return counts.contains(kind); });
      }))
      << "collected so far: " << count_kinds(observations()).size() << " kinds";

  ASSERT_EQ(ask(agent, IpcRequest::StopTracking{}), kAck);
  const auto collected = observations();

  // Every payload is sealed under the storage key: nonce and tag around the payload's JSON.
  for (const auto& o : collected) {
    EXPECT_TRUE(o.encrypted) << kind_of(o);
    ASSERT_TRUE(o.json.has_value()) << o.id << " does not open with the storage key";
    EXPECT_EQ(o.blob_bytes, o.json->size() + tq_security::crypto::kOverheadBytes);
    EXPECT_TRUE(o.payload.has_value()) << *o.json;
  }
  const auto* window = first_of<tq_core::ActiveWindow>(collected);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->application, own_program_name());
  EXPECT_EQ(window->window_title, "Quarterly report");
  const auto* idle = first_of<tq_core::IdleStatus>(collected);
  ASSERT_NE(idle, nullptr);
  EXPECT_FALSE(idle->is_idle);
  const auto* activity = first_of<tq_core::ActivityLevel>(collected);
  ASSERT_NE(activity, nullptr);
  EXPECT_EQ(activity->total_samples, 15u);
  EXPECT_GT(activity->active_samples, 0u);
  EXPECT_GT(activity->mouse_distance_px, 0u);
  const auto* screenshot = first_of<tq_core::Screenshot>(collected);
  ASSERT_NE(screenshot, nullptr);
  EXPECT_EQ(screenshot->width, 1280u);
  EXPECT_EQ(screenshot->height, 720u);
  EXPECT_FALSE(screenshot->blurred);
  EXPECT_TRUE(screenshot->image_base64.starts_with("/9j/")) << "not a JPEG";  // FF D8 FF
  EXPECT_EQ(screenshot_count(agent),
            static_cast<std::uint64_t>(count_kinds(collected).at("screenshot")));

  // Each stored observation also waits in the outbox for upload (tracking events wake no
  // immediate sync, and the scheduled one comes only after five minutes). The stop's own event
  // travels there through the bus, which the reply to the request does not wait for.
  std::set<std::string> queued;
  std::optional<tq_core::Timestamp> stopped_at;
  bool all_readable = true;
  ASSERT_TRUE(eventually_while_active(10s, [&] {
    queued.clear();
    for (const auto& envelope : tq_system::outbox_envelopes(home_.database_path())) {
      if (!envelope.has_value()) {
        all_readable = false;
        continue;
      }
      if (const auto* recorded =
              std::get_if<tq_core::events::ObservationRecorded>(&envelope->event))
        queued.insert(tq_core::fmt_uuid_hyphenated(recorded->observation.id));
      if (std::holds_alternative<tq_core::events::TrackingStopped>(envelope->event))
        stopped_at = envelope->occurred_at;
    }
    return stopped_at.has_value();
  })) << "no TrackingStopped in the outbox";
  EXPECT_TRUE(all_readable) << "an unreadable outbox entry";
  for (const auto& o : collected) EXPECT_TRUE(queued.contains(o.id)) << kind_of(o);
  const auto kinds = tq_system::outbox_kinds(home_.database_path());
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "CollectorFailed"), 0);

  // After the stop every collector's next run finds the gate closed: the active window's (10 s
  // and up to 2 s), the idle status's (15 s and up to 3 s), the screenshot gate's next check
  // (30 s). An activity window that was running at the stop still completes (28 s of sampling).
  std::this_thread::sleep_for(32s);
  int after_stop = 0;
  for (const auto& o : observations()) {
    if (o.occurred_at_ms <= stopped_at->unix_millis()) continue;
    ++after_stop;
    EXPECT_STREQ(kind_of(o), "activity_level") << "collected after tracking stopped";
  }
  EXPECT_LE(after_stop, 1);
  EXPECT_EQ(screenshot_count(agent),
            static_cast<std::uint64_t>(count_kinds(collected).at("screenshot")));

  EXPECT_EQ(agent.stop(), 0) << agent.stderr_text();
  const auto adopted = home_.log_lines_with("adopted the company's screenshot interval");
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_NE(adopted[0].find(R"("seconds":30)"), std::string::npos) << adopted[0];
}

TEST_F(CollectionTest, ALostDisplayIsAnAbsentUserUntilOneAnswersOnItsNameAgain) {
  put_window_in_front("Before the loss");
  tq_system::seed_signed_in_user(home_);
  AgentProcess agent(home_);
  ASSERT_NO_FATAL_FAILURE(start_tracking(agent));

  const std::int64_t lost_at = now_ms();
  kill_display();
  // The activity window that begins after the loss ends at least 28 s after it: wait for one
  // that ended 30 s after it and for idle readings well after the loss.
  constexpr std::int64_t kWindowMs = 30'000;
  ASSERT_TRUE(eventually_while_active(90s, [&] {
    const auto all = observations();
    return !after<tq_core::ActivityLevel>(all, lost_at + kWindowMs).empty() &&
           !after<tq_core::IdleStatus>(all, lost_at + 20'000).empty();
  })) << "no activity window after the loss";
  const auto all = observations();
  for (const auto& [at, level] : after<tq_core::ActivityLevel>(all, lost_at + kWindowMs)) {
    EXPECT_EQ(level.active_samples, 0u) << "no input is seen without a display";
    EXPECT_EQ(level.mouse_distance_px, 0u);
  }
  // Idle counts from the loss (noticed by the next sample, within a few seconds).
  for (const auto& [at, status] : after<tq_core::IdleStatus>(all, lost_at + 5'000)) {
    const auto since_loss = std::chrono::milliseconds(at - lost_at);
    EXPECT_GE(status.duration_idle.as_millis_saturating() + 5'000,
              static_cast<std::uint64_t>(since_loss.count()))
        << "idle " << status.duration_idle.secs() << " s at " << since_loss.count() << " ms";
    EXPECT_LE(status.duration_idle.as_millis_saturating(),
              static_cast<std::uint64_t>(since_loss.count()));
  }

  restart_display();
  put_window_in_front("After the loss");
  const std::int64_t back_at = now_ms();
  ASSERT_TRUE(eventually_while_active(30s, [&] {
    for (const auto& [at, window] : after<tq_core::ActiveWindow>(observations(), back_at))
      if (window.window_title == "After the loss") return true;
    return false;
  })) << "the new display was not picked up";

  // The display answers again, so the stop waits for the activity window in progress.
  EXPECT_EQ(agent.stop(40s), 0) << agent.stderr_text();
  EXPECT_EQ(home_.log_lines_with("lost the connection to the X display").size(), 1u);
  EXPECT_EQ(home_.log_lines_with("\"connected to the X display\"").size(), 2u);
}

TEST_F(CollectionTest, AStoppedDisplayNeitherSilencesNorHoldsTheAgent) {
  put_window_in_front("Ledger");
  tq_system::seed_signed_in_user(home_);
  AgentProcess agent(home_);
  ASSERT_NO_FATAL_FAILURE(start_tracking(agent));

  // Every collector that reads the desktop gets stuck in Xlib at its next call; the agent keeps
  // answering meanwhile.
  display_->pause();
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(tq_system::health(agent).has_value());
    std::this_thread::sleep_for(1s);
  }

  display_->resume();
  const std::int64_t resumed_at = now_ms();
  ASSERT_TRUE(eventually_while_active(30s, [&] {
    return !after<tq_core::ActiveWindow>(observations(), resumed_at).empty();
  })) << "collection did not resume";

  // Stopped again, long enough for a probe to be inside Xlib when the stop comes.
  display_->pause();
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(agent.stop(5s), 0) << agent.stderr_text();
  EXPECT_EQ(home_.log_lines_with("tolvenar-agentd stopped").size(), 1u);
  display_->resume();
}

}  // namespace
