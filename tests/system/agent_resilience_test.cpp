// The agent when things go wrong around it: an orderly stop that has to wait, a second agent
// started meanwhile, kills while the timer runs, a company server that never answers, and a disk
// that fills up while tracking.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "tq_agent_harness/agent_process.hpp"
#include "tq_core/time.hpp"
#include "tq_system/agent_secrets.hpp"
#include "tq_system/database.hpp"
#include "tq_system/requests.hpp"
#include "tq_system/silent_server.hpp"
#include "tq_system/small_disk.hpp"
#include "tq_system/wait.hpp"

namespace {

using namespace std::chrono_literals;
using tq_agent_harness::AgentHome;
using tq_agent_harness::AgentProcess;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;
using tq_system::ask;
using tq_system::eventually;
using Clock = std::chrono::steady_clock;

const IpcResponse kAck = IpcResponse::Ack{};

std::int64_t now_ms() {
  return tq_core::SystemClock().now().unix_millis();
}

class AgentResilienceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tq_system::clear_agent_secrets();
    // No desktop: the collectors answer with their fallbacks, and no idle report of a display
    // that has sat untouched for long pauses the timer behind the test's back.
    home_.set_env("DISPLAY", std::nullopt);
  }
  void TearDown() override { tq_system::clear_agent_secrets(); }

  std::vector<tq_system::StoredEntry> entries() const {
    return tq_system::time_entries(home_.database_path());
  }

  // Waits until an activity window has ended and the next has begun: a stop now has to wait
  // most of that window (28 s of sampling) for the collector's run to end.
  void wait_for_an_activity_window() {
    const auto activity_windows = [&] {
      const auto stored = tq_system::stored_observations(home_.database_path());
      return std::count_if(stored.begin(), stored.end(), [](const auto& o) {
        return o.payload && std::holds_alternative<tq_core::ActivityLevel>(*o.payload);
      });
    };
    ASSERT_TRUE(eventually(
        60s, [&] { return activity_windows() > 0; }, 200ms));
    // The next run starts 1 to 2 s after the last one ended.
    std::this_thread::sleep_for(4s);
  }

  long log_index(std::string_view text) const {
    const auto lines = home_.log_lines();
    for (long i = 0; i < static_cast<long>(lines.size()); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return -1;
  }

  AgentHome home_;
};

TEST_F(AgentResilienceTest,
       AStopDuringAnActivityWindowKeepsWhatItPublishedAndCreditsUpToTheSignal) {
  tq_system::seed_signed_in_user(home_);
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  ASSERT_EQ(ask(agent, IpcRequest::StartTimer{}), kAck);
  wait_for_an_activity_window();

  const std::int64_t signalled_ms = now_ms();
  agent.send_signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(60s), 0) << agent.stderr_text();

  // The window that the stop waited for ended after the signal; its reading is stored, and so
  // are its outbox entry and the collector's report, which the process used to end before.
  const auto stored = tq_system::stored_observations(home_.database_path());
  std::set<std::string> queued;
  bool reported_after_signal = false;
  for (const auto& envelope : tq_system::outbox_envelopes(home_.database_path())) {
    ASSERT_TRUE(envelope.has_value());
    if (const auto* recorded = std::get_if<tq_core::events::ObservationRecorded>(&envelope->event))
      queued.insert(tq_core::fmt_uuid_hyphenated(recorded->observation.id));
    if (std::holds_alternative<tq_core::events::CollectorExecuted>(envelope->event) &&
        envelope->occurred_at.unix_millis() > signalled_ms)
      reported_after_signal = true;
  }
  const bool window_after_signal = std::any_of(
      stored.begin(), stored.end(), [&](const auto& o) { return o.occurred_at_ms > signalled_ms; });
  ASSERT_TRUE(window_after_signal) << "the stop did not wait for an activity window";
  for (const auto& o : stored) EXPECT_TRUE(queued.contains(o.id)) << "not queued: " << o.id;
  EXPECT_TRUE(reported_after_signal);

  // The entry holds the running time up to the signal, not the stop's own wait.
  const auto stored_entries = entries();
  ASSERT_EQ(stored_entries.size(), 1u);
  const std::int64_t ran_ms = signalled_ms - stored_entries[0].started_at_ms;
  EXPECT_LE(stored_entries[0].duration_ms, ran_ms + 1000) << "ran " << ran_ms << " ms";
  EXPECT_GE(stored_entries[0].duration_ms, ran_ms - 2000) << "ran " << ran_ms << " ms";
  EXPECT_TRUE(stored_entries[0].ended_at_ms == std::nullopt);

  const long bridge_stopped = log_index("persistence bridge stopped: event bus has shut down");
  EXPECT_GT(bridge_stopped, log_index("shutdown signal received; stopping gracefully"));
  EXPECT_GT(log_index("tolvenar-agentd stopped"), bridge_stopped);
}

TEST_F(AgentResilienceTest, ASecondAgentIsRefusedUntilTheFirstHasEndedAndAClosedEntryStaysClosed) {
  tq_system::seed_signed_in_user(home_);
  AgentProcess first(home_);
  ASSERT_TRUE(first.wait_until_serving()) << first.stderr_text();
  ASSERT_EQ(ask(first, IpcRequest::StartTimer{}), kAck);
  wait_for_an_activity_window();

  // Someone else closed the running entry after 16 s, as a second agent stopping it would.
  {
    auto db = tq_system::open_database(home_.database_path());
    const std::string close =
        "UPDATE time_entries SET ended_at_ms = started_at_ms + 16000, duration_ms = 16000";
    ASSERT_TRUE(db.execute_batch(close));
  }
  const auto closed = entries();
  {
    // Another writer holds the database, so the first agent's stop waits on its last checkpoint
    // (SQLite's busy wait of 5 s outlasts the stop's own): a second start meanwhile is refused.
    auto db = tq_system::open_database(home_.database_path());
    ASSERT_TRUE(db.execute_batch("BEGIN IMMEDIATE"));
    first.send_signal(SIGTERM);
    const auto second = tq_agent_harness::run_to_exit(home_, 20s);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.stderr_text,
              "tolvenar-agentd failed to start: another tolvenar-agentd instance is already "
              "running\n");
    EXPECT_TRUE(first.running()) << "the first agent ended before the second start was tried";
    ASSERT_TRUE(db.execute_batch("COMMIT"));
  }
  ASSERT_EQ(first.wait_exit(60s), 0) << first.stderr_text();

  // The checkpoint only ever writes an entry that is still open.
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].duration_ms, closed[0].duration_ms);
  EXPECT_EQ(entries()[0].ended_at_ms, closed[0].ended_at_ms);

  // Once the first has ended, the next start goes ahead.
  AgentProcess next(home_);
  EXPECT_TRUE(next.wait_until_serving()) << next.stderr_text();
  EXPECT_EQ(next.stop(), 0);
}

// Kills while the timer runs, each after a run of the given length: the entry keeps every whole
// 15 s of each run, so a kill loses at most 15 s, however short the runs.
TEST_F(AgentResilienceTest, AKillLosesAtMostTheRunningTimeSinceTheLastFifteenSeconds) {
  tq_system::seed_signed_in_user(home_);
  std::int64_t stored_before_ms = 0;
  bool first_run = true;
  for (const auto run : {20s, 37s, 8s}) {
    SCOPED_TRACE(std::to_string(run.count()) + " s run");
    AgentProcess agent(home_);
    ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
    // The killed run's timer comes back paused with what was stored; it is resumed.
    const IpcRequest go =
        first_run ? IpcRequest(IpcRequest::StartTimer{}) : IpcRequest(IpcRequest::ResumeTimer{});
    first_run = false;
    const auto resumed_at = Clock::now();
    ASSERT_EQ(ask(agent, go), kAck);
    std::this_thread::sleep_until(resumed_at + run);
    ASSERT_EQ(agent.kill(), 128 + SIGKILL);
    const auto ran_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resumed_at).count();

    const auto stored = entries();
    ASSERT_EQ(stored.size(), 1u);
    const std::int64_t credited_ms = stored[0].duration_ms - stored_before_ms;
    stored_before_ms = stored[0].duration_ms;
    const std::int64_t whole_periods_ms = (run.count() / 15) * 15'000;
    EXPECT_GE(credited_ms, whole_periods_ms - 1000) << "ran " << ran_ms << " ms";
    EXPECT_LE(credited_ms, ran_ms);
    EXPECT_LT(ran_ms - credited_ms, 16'000) << "lost per kill";
  }
}

TEST_F(AgentResilienceTest, ASilentServerHoldsNeitherTheFirstPingNorTheStop) {
  tq_system::SilentServer server;
  home_.set_env("TOLVENAR_ODOO_BASE_URL", server.base_url());
  home_.set_env("TOLVENAR_ODOO_API_KEY", "key-of-a-silent-server");
  // A restored session adds the device policy to what the start asks of the server.
  tq_system::seed_signed_in_user(home_);

  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  // Served while the registration still waits for its answer.
  EXPECT_TRUE(eventually(5s, [&] { return server.connections() >= 1; }));
  EXPECT_TRUE(home_.log_lines_with("registered with Odoo backend").empty());
  EXPECT_TRUE(home_.log_lines_with("failed to self-register with Odoo").empty());
  EXPECT_EQ(ask(agent, IpcRequest::WhoAmI{}),
            IpcResponse(IpcResponse::CurrentUser{std::string("Ada Lovelace")}));
  EXPECT_TRUE(tq_system::health(agent).has_value());

  // The stop abandons the exchange; the registration still ends with its usual line.
  EXPECT_EQ(agent.stop(20s), 0) << agent.stderr_text();
  EXPECT_EQ(home_
                .log_lines_with("failed to self-register with Odoo at startup; the sync engine's "
                                "own health check and backoff will keep retrying")
                .size(),
            1u);
  EXPECT_EQ(home_.log_lines_with("tolvenar-agentd stopped").size(), 1u);
}

// The agent's data folder on a small disk of its own (its log folder on another), filled while
// the timer and tracking run.
TEST_F(AgentResilienceTest, AFullDiskChangesNoTimerStateAndLosesNoEvent) {
  tq_system::SmallDisk data(home_.data_dir(), "16m");
  if (data.skip_reason()) GTEST_SKIP() << *data.skip_reason();
  tq_system::SmallDisk logs(home_.log_dir(), "16m");
  if (logs.skip_reason()) GTEST_SKIP() << *logs.skip_reason();
  tq_system::seed_signed_in_user(home_);

  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  ASSERT_EQ(ask(agent, IpcRequest::StartTimer{}), kAck);
  std::this_thread::sleep_for(2s);

  data.fill();
  const std::int64_t full_from_ms = now_ms();
  const std::string full = "dependency 'storage' unavailable: database or disk is full";
  for (const IpcRequest& request :
       {IpcRequest(IpcRequest::PauseTimer{}), IpcRequest(IpcRequest::StopTimer{})}) {
    const auto reply = ask(agent, request);
    const auto* error = reply.get_if<IpcResponse::Error>();
    ASSERT_NE(error, nullptr) << request.name() << " answered " << reply.name();
    EXPECT_EQ(error->message, full) << request.name();
  }
  const auto during = tq_system::health(agent);
  ASSERT_TRUE(during.has_value());
  EXPECT_TRUE(during->timer.state.is_running()) << "a change that was not written is no change";
  EXPECT_TRUE(during->tracking.state.is_active());
  // The collectors go on publishing while nothing can be written.
  std::this_thread::sleep_for(16s);
  const std::int64_t full_until_ms = now_ms();
  data.free();

  // What was published while the disk was full is stored once it has room, observations with
  // their events. (Read before a timer event wakes an immediate sync, which empties the outbox.)
  const auto queued_while_full = [&] {
    int count = 0;
    for (const auto& envelope : tq_system::outbox_envelopes(home_.database_path())) {
      const std::int64_t at = envelope ? envelope->occurred_at.unix_millis() : 0;
      if (at >= full_from_ms && at <= full_until_ms) ++count;
    }
    return count;
  };
  // At least one run of the active-window collector (every 10 to 12 s): its observation and its
  // report.
  EXPECT_TRUE(eventually(
      40s, [&] { return queued_while_full() >= 2; }, 200ms));
  std::set<std::string> stored_ids;
  for (const auto& o : tq_system::stored_observations(home_.database_path()))
    stored_ids.insert(o.id);
  for (const auto& envelope : tq_system::outbox_envelopes(home_.database_path())) {
    ASSERT_TRUE(envelope.has_value());
    if (const auto* recorded =
            std::get_if<tq_core::events::ObservationRecorded>(&envelope->event)) {
      EXPECT_TRUE(stored_ids.contains(tq_core::fmt_uuid_hyphenated(recorded->observation.id)));
    }
  }

  ASSERT_EQ(ask(agent, IpcRequest::PauseTimer{}), kAck);
  EXPECT_TRUE(tq_system::health(agent)->timer.state.is_paused());
  EXPECT_EQ(agent.stop(), 0) << agent.stderr_text();

  EXPECT_FALSE(home_.log_lines_with("storage refused a write; holding events in memory").empty());
  EXPECT_FALSE(home_.log_lines_with("storage takes writes again").empty());
  EXPECT_TRUE(home_.log_lines_with("failed to enqueue event for synchronization").empty());
  EXPECT_TRUE(home_.log_lines_with("failed to persist observation").empty());
  EXPECT_TRUE(home_.log_lines_with("dropped an event that storage did not take").empty());
  EXPECT_EQ(home_.log_lines_with("a request failed on storage").size(), 2u);
}

}  // namespace
