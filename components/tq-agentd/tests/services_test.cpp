// The request dispatcher and the services behind it, spoken to over the real IPC server's socket,
// on a real database file, with a manual clock.
#include "tq_agentd/services.hpp"

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "services_support.hpp"
#include "tq_core/log.hpp"
#include "tq_fake_odoo/fake_odoo.hpp"

namespace tq_agentd {
namespace {

using testing::AgentRig;
using testing::Client;
using tq_core::EventKind;
using tq_core::WallDuration;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

constexpr const char* kZeroDevice =
    "no active session for device 00000000-0000-0000-0000-000000000000";

WallDuration secs(std::uint64_t s) {
  return WallDuration::from_secs(s);
}
WallDuration minutes(std::uint64_t m) {
  return WallDuration::from_secs(60 * m);
}
bool is_ack(const IpcResponse& reply) {
  return reply.get_if<IpcResponse::Ack>() != nullptr;
}
std::string timer_refusal(const std::string& reason) {
  return "invalid state transition for timer: " + reason;
}
std::string tracking_refusal(const std::string& reason) {
  return "invalid state transition for tracking: " + reason;
}

TEST(Services, TimerRequestsStoreTheEntryAndReportIt) {
  AgentRig agent;
  agent.signed_in();
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::StartTimer{"review"})));
  ASSERT_EQ(agent.entry_rows().size(), 1u);
  EXPECT_TRUE(agent.entry_rows()[0].open);
  EXPECT_TRUE(agent.health().tracking.state.is_active());

  agent.clock_->advance(secs(90));
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::PauseTimer{})));
  EXPECT_EQ(agent.entry_rows()[0].duration_ms, 90'000);
  const auto report = agent.health();
  EXPECT_TRUE(report.timer.state.is_paused());
  EXPECT_EQ(report.timer.elapsed, secs(90));
  EXPECT_TRUE(report.tracking.state.is_paused());
  EXPECT_EQ(report.recorded_today_seconds, 0u);  // the entry is still open
  EXPECT_EQ(report.pending_idle_decision, std::nullopt);
}

TEST(Services, EachRequestGetsItsReplyOnTheStateTheOnesBeforeLeft) {
  AgentRig agent;
  EXPECT_EQ(agent.error_of(IpcRequest::StartTimer{}), "cannot start a timer while logged out");
  agent.signed_in();

  struct Step {
    IpcRequest request;
    std::string error;  // empty: Ack
  };
  const std::string already = "cannot start while a timer is already running or paused";
  const std::vector<Step> steps = {
      {IpcRequest::PauseTimer{}, timer_refusal("no active timer")},
      {IpcRequest::ResumeTimer{}, timer_refusal("no active timer")},
      {IpcRequest::StopTimer{}, timer_refusal("no active timer")},
      {IpcRequest::StartTimer{}, ""},
      {IpcRequest::StartTimer{}, timer_refusal(already)},
      {IpcRequest::ResumeTimer{}, timer_refusal("cannot resume a timer that is not paused")},
      {IpcRequest::StartTracking{},
       tracking_refusal("cannot start tracking that is already active or paused")},
      {IpcRequest::PauseTracking{}, ""},
      // Tracking is paused already; the timer step alone decides the reply.
      {IpcRequest::PauseTimer{}, ""},
      {IpcRequest::PauseTimer{}, timer_refusal("cannot pause a timer that is not running")},
      {IpcRequest::StartTimer{}, timer_refusal(already)},
      {IpcRequest::ResumeTracking{}, ""},
      {IpcRequest::ResumeTracking{}, tracking_refusal("cannot resume tracking that is not paused")},
      {IpcRequest::StopTimer{}, ""},  // stops tracking too
      {IpcRequest::StopTracking{}, tracking_refusal("cannot stop tracking that is not running")},
      {IpcRequest::PauseTracking{}, tracking_refusal("cannot pause tracking that is not active")},
      {IpcRequest::ResolveIdleTime{true}, ""},  // nothing pending
  };
  for (const auto& step : steps) {
    const auto reply = agent.call(step.request);
    const auto* error = reply.get_if<IpcResponse::Error>();
    if (step.error.empty()) {
      EXPECT_TRUE(is_ack(reply)) << step.request.name() << ": "
                                 << (error ? error->message : reply.name());
    } else {
      ASSERT_TRUE(error) << step.request.name() << ": " << reply.name();
      EXPECT_EQ(error->message, step.error) << step.request.name();
    }
  }
}

TEST(Services, StopTrackingLeavesTheTimerRunning) {
  AgentRig agent;
  agent.signed_in();
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::StartTimer{})));
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::StopTracking{})));
  const auto report = agent.health();
  EXPECT_TRUE(report.tracking.state.is_stopped());
  EXPECT_TRUE(report.timer.state.is_running());
}

TEST(Services, RequestsWithoutAServerOrSignInGetTheirFixedAnswers) {
  AgentRig agent;
  EXPECT_TRUE(agent.call(IpcRequest::Ping{}).get_if<IpcResponse::Pong>());
  EXPECT_EQ(agent.call(IpcRequest::WhoAmI{}), IpcResponse(IpcResponse::CurrentUser{}));
  EXPECT_EQ(agent.error_of(IpcRequest::Login{"alice", "pw"}), kZeroDevice);
  EXPECT_EQ(agent.call(IpcRequest::WhoAmI{}), IpcResponse(IpcResponse::CurrentUser{}));
  EXPECT_EQ(agent.error_of(IpcRequest::Logout{}), "no user is currently logged in");
  EXPECT_EQ(agent.call(IpcRequest::ListProjects{}), IpcResponse(IpcResponse::Projects{}));
  EXPECT_EQ(agent.call(IpcRequest::GetActiveProject{}),
            IpcResponse(IpcResponse::ActiveProjectInfo{}));
  EXPECT_EQ(agent.error_of(IpcRequest::SetActiveProject{12, std::nullopt}),
            "no Odoo backend is configured");
  EXPECT_EQ(agent.error_of(IpcRequest::GetDashboardLink{}), "no Odoo backend is configured");
  EXPECT_TRUE(is_ack(agent.call(IpcRequest::TriggerSync{})));
  EXPECT_EQ(agent.error_of(IpcRequest::StartDeviceLink{}),
            "set your Odoo server URL before signing in");
  EXPECT_EQ(agent.call(IpcRequest::GetDeviceLinkStatus{}),
            IpcResponse(IpcResponse::DeviceLinkStatus{tq_ipc::DeviceLinkStatus::Idle{}}));
  const auto report = agent.health();
  EXPECT_TRUE(report.timer.state.is_stopped());
  EXPECT_EQ(report.recorded_today_seconds, 0u);
}

TEST(Services, WithAServerTimeIsBookedOnTheChosenProject) {
  tq_fake_odoo::FakeOdooServer server;
  AgentRig agent("Europe/Berlin", server.base_url());
  agent.signed_in();
  EXPECT_EQ(agent.error_of(IpcRequest::StartTimer{}), "choose a project before starting the timer");
  EXPECT_TRUE(agent.entry_rows().empty());

  const auto projects = agent.call(IpcRequest::ListProjects{});
  ASSERT_TRUE(projects.get_if<IpcResponse::Projects>()) << projects.name();
  const auto& list = projects.get_if<IpcResponse::Projects>()->projects;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Internal");
  EXPECT_EQ(list[0].tasks.size(), 2u);

  ASSERT_TRUE(is_ack(agent.call(IpcRequest::SetActiveProject{1, 12})));
  EXPECT_EQ(agent.call(IpcRequest::GetActiveProject{}),
            IpcResponse(IpcResponse::ActiveProjectInfo{tq_ipc::ActiveProject{1, 12}}));
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::StartTimer{})));
  EXPECT_EQ(agent.count("SELECT COUNT(*) FROM time_entries WHERE project_id = 1 AND task_id = 12"),
            1);
  EXPECT_EQ(agent.call(IpcRequest::GetDashboardLink{}),
            IpcResponse(IpcResponse::DashboardLink{server.base_url() + "/my/timesheets"}));

  // A project without a task; then no project at all, whatever the task says.
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::SetActiveProject{2, std::nullopt})));
  EXPECT_EQ(agent.call(IpcRequest::GetActiveProject{}),
            IpcResponse(IpcResponse::ActiveProjectInfo{tq_ipc::ActiveProject{2, std::nullopt}}));
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::SetActiveProject{std::nullopt, 12})));
  EXPECT_EQ(agent.call(IpcRequest::GetActiveProject{}),
            IpcResponse(IpcResponse::ActiveProjectInfo{}));

  // A successful logout forgets the choice.
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::SetActiveProject{1, std::nullopt})));
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::Logout{})));
  EXPECT_EQ(agent.call(IpcRequest::GetActiveProject{}),
            IpcResponse(IpcResponse::ActiveProjectInfo{}));
}

TEST(Services, TriggerSyncAnswersWhileTheServerHangsAndRequestsShareOneRun) {
  using namespace std::chrono_literals;
  tq_fake_odoo::FakeOdooServer server;
  server.set(tq_fake_odoo::Endpoint::Token, tq_fake_odoo::Behaviour{.silent = true});
  AgentRig agent("Europe/Berlin", server.base_url(), 500ms);
  // Four requests while the run they asked for waits for a token that never comes (the client's
  // own limit is a minute). Each is answered; none waits behind another's run.
  std::vector<std::future<IpcResponse>> replies;
  for (int i = 0; i < 4; ++i)
    replies.push_back(std::async(std::launch::async,
                                 [&] { return agent.call(IpcRequest::TriggerSync{}); }));
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready) << "a reply waited for the run";
    EXPECT_TRUE(is_ack(reply.get()));
  }
  EXPECT_EQ(server.requests_to(tq_fake_odoo::Endpoint::Token).size(), 1u) << "one run, not four";
}

TEST(Services, ServerFailuresGiveAnEmptyProjectListOrTheTransportsText) {
  tq_fake_odoo::FakeOdooServer server;
  server.set(tq_fake_odoo::Endpoint::Projects, {.status = 500});
  server.set(tq_fake_odoo::Endpoint::PortalLink, {.status = 503});
  AgentRig agent("Europe/Berlin", server.base_url());

  tq_core::log::ScopedCapture log(tq_core::log::Level::Info);
  EXPECT_EQ(agent.call(IpcRequest::ListProjects{}), IpcResponse(IpcResponse::Projects{}));
  const auto failed = log->with_message("failed to list projects from Odoo");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, tq_core::log::Level::Error);
  EXPECT_EQ(failed[0].target, "tq_agentd");
  EXPECT_EQ(failed[0].field("error").value_or("").rfind("dependency 'odoo sync transport' "
                                                        "unavailable: HTTP 500",
                                                        0),
            0u);
  EXPECT_EQ(agent.error_of(IpcRequest::GetDashboardLink{})
                .rfind("dependency 'odoo sync transport' unavailable: HTTP 503", 0),
            0u);
}

TEST(Services, SignInAdoptsTheCompanysScreenshotInterval) {
  tq_fake_odoo::FakeOdooServer server;
  AgentRig agent("Europe/Berlin", server.base_url());
  {
    tq_core::log::ScopedCapture log(tq_core::log::Level::Debug);
    agent.signed_in();
    EXPECT_EQ(agent.cadence_->interval_ms(), 600'000u);
    const auto adopted = log->with_message("adopted the company's screenshot interval");
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(adopted[0].field("seconds"), "600");
  }

  struct Case {
    tq_fake_odoo::Behaviour reply;
    const char* logged;
  };
  for (const Case& c : {
           Case{{.body = R"({"screenshot_interval_seconds":0})"},
                "the backend expressed no screenshot interval; keeping the current one"},
           Case{{.body = R"({})"},
                "the backend expressed no screenshot interval; keeping the current one"},
           Case{{.status = 502}, "could not read device policy; keeping the current settings"},
       }) {
    agent.cadence_->set_interval_secs(42);
    server.set(tq_fake_odoo::Endpoint::Config, c.reply);
    tq_core::log::ScopedCapture log(tq_core::log::Level::Debug);
    const auto reply = agent.block_on(agent.services_->complete_login("dora", "one-time"));
    EXPECT_TRUE(reply.get_if<IpcResponse::LoggedIn>()) << c.logged;
    EXPECT_EQ(agent.cadence_->interval_ms(), 42'000u) << c.logged;
    EXPECT_EQ(log->count(c.logged), 1u) << c.logged;
  }
}

TEST(Services, ServerSettingsAreStoredAndReadBack) {
  AgentRig agent;
  EXPECT_EQ(agent.call(IpcRequest::GetOdooConfig{}), IpcResponse(IpcResponse::OdooConfig{}));
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::SetOdooConfig{"https://odoo.example", "k-4711"})));
  EXPECT_EQ(agent.call(IpcRequest::GetOdooConfig{}),
            IpcResponse(IpcResponse::OdooConfig{"https://odoo.example", "k-4711"}));
}

// The browser's part of a device link: the server sends it back to the agent's listener.
std::string browser_callback(const std::string& auth_url, const std::string& query) {
  const auto port_at = auth_url.find("&port=") + 6;
  const auto port = std::stoi(auth_url.substr(port_at, auth_url.find('&', port_at) - port_at));
  const auto state = auth_url.substr(auth_url.find("&state=") + 7);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  const std::string request = "GET /callback?state=" + state + "&" + query + " HTTP/1.1\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string page;
  std::error_code ended;
  asio::read(socket, asio::dynamic_buffer(page), ended);
  return page;
}

TEST(Services, AnApprovedDeviceLinkStoresTheServerAndSignsIn) {
  tq_fake_odoo::FakeOdooServer server;
  AgentRig agent;
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::SetOdooConfig{server.base_url(), "old-key"})));
  const auto started = agent.call(IpcRequest::StartDeviceLink{});
  const auto* link = started.get_if<IpcResponse::DeviceLinkStarted>();
  ASSERT_TRUE(link) << started.name();
  EXPECT_EQ(link->auth_url.rfind(server.base_url() + "/tolvenar/link_device?device_uuid=" +
                                     agent.device_.to_string() + "&name=test-host&platform=Linux",
                                 0),
            0u)
      << link->auth_url;
  EXPECT_EQ(agent.call(IpcRequest::GetDeviceLinkStatus{}),
            IpcResponse(IpcResponse::DeviceLinkStatus{tq_ipc::DeviceLinkStatus::Pending{}}));

  const auto page = browser_callback(link->auth_url, "key=new-key&user_name=Erin&user_login=erin");
  EXPECT_NE(page.find("Device linked"), std::string::npos);
  IpcResponse status;
  do {
    status = agent.call(IpcRequest::GetDeviceLinkStatus{});
  } while (status ==
           IpcResponse(IpcResponse::DeviceLinkStatus{tq_ipc::DeviceLinkStatus::Pending{}}));
  EXPECT_EQ(status,
            IpcResponse(IpcResponse::DeviceLinkStatus{tq_ipc::DeviceLinkStatus::Approved{"Erin"}}));
  EXPECT_EQ(agent.call(IpcRequest::GetOdooConfig{}),
            IpcResponse(IpcResponse::OdooConfig{server.base_url(), "new-key"}));
  // Signed in with the login as the identifier; the display name is the login too, as the
  // built-in back end names users by their identifier.
  EXPECT_EQ(agent.call(IpcRequest::WhoAmI{}), IpcResponse(IpcResponse::CurrentUser{"erin"}));
  EXPECT_EQ(agent.count("SELECT COUNT(*) FROM sessions"), 1);

  // Later polls answer the same and apply nothing again.
  EXPECT_EQ(agent.call(IpcRequest::GetDeviceLinkStatus{}), status);
  EXPECT_EQ(agent.count("SELECT COUNT(*) FROM sessions"), 1);
}

TEST(Services, IdleDecisionIsReportedAndDiscardingShrinksTheEntry) {
  AgentRig agent;
  agent.signed_in();
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::StartTimer{})));
  agent.clock_->advance(minutes(20));
  agent.block_on(agent.idle_->on_idle({true, minutes(12)}));

  auto report = agent.health();
  EXPECT_EQ(report.pending_idle_decision, minutes(12));
  EXPECT_TRUE(report.timer.state.is_paused());
  EXPECT_TRUE(report.tracking.state.is_paused());
  EXPECT_EQ(agent.entry_rows()[0].duration_ms, 20 * 60'000);

  ASSERT_TRUE(is_ack(agent.call(IpcRequest::ResolveIdleTime{false})));
  EXPECT_EQ(agent.entry_rows()[0].duration_ms, 8 * 60'000);
  report = agent.health();
  EXPECT_EQ(report.pending_idle_decision, std::nullopt);
  EXPECT_TRUE(report.timer.state.is_running());
  EXPECT_EQ(report.timer.elapsed, minutes(8));
  EXPECT_TRUE(report.tracking.state.is_active());
}

TEST(Services, StopDuringAPendingDecisionDiscardsResumesThenStops) {
  AgentRig agent;
  agent.signed_in();
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::StartTimer{})));
  agent.clock_->advance(minutes(20));
  agent.block_on(agent.idle_->on_idle({true, minutes(12)}));
  agent.events_->clear();

  ASSERT_TRUE(is_ack(agent.call(IpcRequest::StopTimer{})));
  EXPECT_EQ(agent.events_->kinds(),
            (std::vector<EventKind>{EventKind::TrackingResumed, EventKind::TimerResumed,
                                    EventKind::TimerStopped, EventKind::TrackingStopped}));
  ASSERT_EQ(agent.entry_rows().size(), 1u);
  EXPECT_FALSE(agent.entry_rows()[0].open);
  EXPECT_EQ(agent.entry_rows()[0].duration_ms, 8 * 60'000);
  EXPECT_EQ(agent.health().pending_idle_decision, std::nullopt);
}

TEST(Services, ConcurrentStartsMakeOneEntryAndAPauseRacingAStopLeavesItClosed) {
  AgentRig agent;
  agent.signed_in();

  constexpr int kClients = 20;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<Client>(agent.socket_path()));
  std::barrier ready(kClients);
  std::atomic<int> acks = 0;
  std::atomic<int> refusals = 0;
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&, c = client.get()] {
      ready.arrive_and_wait();
      const auto reply = c->call(IpcRequest::StartTimer{});
      if (is_ack(reply)) ++acks;
      if (const auto* e = reply.get_if<IpcResponse::Error>();
          e &&
          e->message == timer_refusal("cannot start while a timer is already running or paused"))
        ++refusals;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(acks, 1);
  EXPECT_EQ(refusals, kClients - 1);
  EXPECT_EQ(agent.count("SELECT COUNT(*) FROM time_entries"), 1);

  for (int round = 0; round < 10; ++round) {
    agent.clock_->advance(secs(5));
    Client pauser(agent.socket_path());
    Client stopper(agent.socket_path());
    std::barrier both(2);
    std::thread pause([&] {
      both.arrive_and_wait();
      (void)pauser.call(IpcRequest::PauseTimer{});
    });
    both.arrive_and_wait();
    ASSERT_TRUE(is_ack(stopper.call(IpcRequest::StopTimer{})));
    pause.join();
    EXPECT_EQ(agent.count("SELECT COUNT(*) FROM time_entries WHERE ended_at_ms IS NULL"), 0)
        << "round " << round;
    ASSERT_TRUE(is_ack(agent.call(IpcRequest::StartTimer{})));
  }
}

TEST(Services, RestoreTakesUpTheStoredSessionAndItsOpenEntryPaused) {
  AgentRig agent;
  const auto user = agent.signed_in("alice");
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::StartTimer{})));
  agent.clock_->advance(secs(1500));
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::PauseTimer{})));
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::ResumeTimer{})));
  agent.clock_->advance(secs(30));  // not stored: the agent ends without a checkpoint

  agent.restart();
  tq_core::log::ScopedCapture log(tq_core::log::Level::Info);
  agent.restore_session();
  const auto restored = log->with_message("restored session from prior daemon run");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].target, "tq_agentd::services");
  EXPECT_EQ(restored[0].field("display_name"), "alice");

  EXPECT_EQ(agent.call(IpcRequest::WhoAmI{}), IpcResponse(IpcResponse::CurrentUser{"alice"}));
  const auto report = agent.health();
  EXPECT_TRUE(report.timer.state.is_paused());
  EXPECT_EQ(report.timer.elapsed, secs(1500));
  EXPECT_TRUE(report.tracking.state.is_stopped());
  EXPECT_EQ(agent.block_on(agent.services_->current_session())->user_id, user);
}

TEST(Services, ExpiredOrRevokedSessionsAreNotRestoredAndLogoutRevokes) {
  AgentRig agent;
  const auto earlier = agent.clock_->now().checked_sub(secs(1)).value();
  agent.stored_user("expired", earlier);
  agent.clock_->advance(secs(1));
  agent.stored_user("revoked", std::nullopt, true);

  tq_core::log::ScopedCapture log(tq_core::log::Level::Info);
  agent.restore_session();
  EXPECT_EQ(log->count("restored session from prior daemon run"), 0u);
  EXPECT_EQ(agent.call(IpcRequest::WhoAmI{}), IpcResponse(IpcResponse::CurrentUser{}));

  agent.clock_->advance(secs(1));
  agent.signed_in("bob");
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::Logout{})));
  EXPECT_EQ(agent.count("SELECT COUNT(*) FROM sessions WHERE revoked = 0"), 1);  // "expired"
  EXPECT_EQ(agent.error_of(IpcRequest::Logout{}), "no user is currently logged in");
  EXPECT_EQ(agent.error_of(IpcRequest::StartTimer{}), "cannot start a timer while logged out");

  agent.restart();
  agent.restore_session();
  EXPECT_EQ(agent.call(IpcRequest::WhoAmI{}), IpcResponse(IpcResponse::CurrentUser{}));
}

TEST(Services, SignInKeepsOneUserPerIdentifierAndTakesUpItsOpenEntry) {
  AgentRig agent;
  auto reply = agent.block_on(agent.services_->complete_login("carol@example.com", "one-time"));
  ASSERT_EQ(reply, IpcResponse(IpcResponse::LoggedIn{"carol@example.com"}));
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::StartTimer{})));
  agent.clock_->advance(secs(300));
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::PauseTimer{})));

  agent.restart();
  reply = agent.block_on(agent.services_->complete_login("carol@example.com", "another"));
  ASSERT_EQ(reply, IpcResponse(IpcResponse::LoggedIn{"carol@example.com"}));
  EXPECT_EQ(agent.count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(agent.count("SELECT COUNT(*) FROM sessions"), 2);
  EXPECT_EQ(agent.health().timer.elapsed, secs(300));
  EXPECT_TRUE(agent.health().timer.state.is_paused());

  // A refused sign-in changes nobody.
  EXPECT_EQ(agent.block_on(agent.services_->complete_login(" \t", "pw")),
            IpcResponse(IpcResponse::Error{kZeroDevice}));
  EXPECT_EQ(agent.call(IpcRequest::WhoAmI{}),
            IpcResponse(IpcResponse::CurrentUser{"carol@example.com"}));
}

TEST(Services, TodaysTotalCountsClosedEntriesOfTheLocalDayLessDeductions) {
  AgentRig agent("Europe/Berlin");  // the clock reads 10:00 local time
  const auto user = agent.signed_in();
  // Worked from 23:59:59 yesterday (local time): counts for yesterday.
  const tq_core::TimeEntry yesterday{
      .id = tq_core::TimeEntryId::generate(),
      .user_id = user,
      .device_id = agent.device_,
      .started_at = tq_core::Timestamp::parse_rfc3339("2026-03-01T22:59:59Z").value(),
      .ended_at = tq_core::Timestamp::parse_rfc3339("2026-03-02T02:00:00Z").value(),
      .duration = secs(3600)};
  agent.block_on(agent.storage_->insert(yesterday)).value();

  ASSERT_TRUE(is_ack(agent.call(IpcRequest::StartTimer{})));
  agent.clock_->advance(WallDuration(10'820, 900'000'000));
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::StopTimer{})));
  EXPECT_EQ(agent.health().recorded_today_seconds, 10'820u);
  const auto today = tq_app::LocalDayZone("Europe/Berlin").today_bounds(agent.clock_->now());
  agent.deducted_->store(today->start, 1200);
  EXPECT_EQ(agent.health().recorded_today_seconds, 9620u);
}

TEST(Services, RequestsAreLoggedOnlyAtDebugAndWithoutSecrets) {
  AgentRig agent;
  {
    tq_core::log::ScopedCapture log(tq_core::log::Level::Info);
    (void)agent.call(IpcRequest::Ping{});
    (void)agent.call(IpcRequest::Login{"alice", "hunter2-secret"});
    EXPECT_EQ(log->count("handling IPC request"), 0u);
  }
  tq_core::log::ScopedCapture log(tq_core::log::Level::Debug);
  (void)agent.call(IpcRequest::Login{"alice", "hunter2-secret"});
  (void)agent.call(IpcRequest::SetOdooConfig{"https://odoo.example", "api-key-4711"});
  const auto handled = log->with_message("handling IPC request");
  ASSERT_EQ(handled.size(), 2u);
  for (const auto& record : handled) {
    EXPECT_EQ(record.level, tq_core::log::Level::Debug);
    EXPECT_EQ(record.target, "tq_agentd::services");
    const auto request = record.field("request").value_or("");
    EXPECT_EQ(request.find("hunter2-secret"), std::string::npos) << request;
    EXPECT_EQ(request.find("api-key-4711"), std::string::npos) << request;
  }
  EXPECT_NE(handled[0].field("request")->find("alice"), std::string::npos);
  EXPECT_NE(handled[1].field("request")->find("https://odoo.example"), std::string::npos);
}

// Every request kind reaches a handler of its own: run in the order of the kinds, on a signed-out
// agent without a server, each gets the reply of its own kind.
TEST(Services, EveryRequestKindHasItsOwnAnswer) {
  const std::map<std::string, std::string> expected = {
      {"Ping", "Pong"},
      {"GetHealth", "Health"},
      {"Login", kZeroDevice},
      {"Logout", "no user is currently logged in"},
      {"StartTimer", "cannot start a timer while logged out"},
      {"PauseTimer", timer_refusal("no active timer")},
      {"ResumeTimer", timer_refusal("no active timer")},
      {"StopTimer", timer_refusal("no active timer")},
      {"StartTracking", "Ack"},
      {"PauseTracking", "Ack"},
      {"ResumeTracking", "Ack"},
      {"StopTracking", "Ack"},
      {"TriggerSync", "Ack"},
      {"ListProjects", "Projects"},
      {"SetActiveProject", "no Odoo backend is configured"},
      {"GetActiveProject", "ActiveProjectInfo"},
      {"WhoAmI", "CurrentUser"},
      {"ResolveIdleTime", "Ack"},
      {"GetDashboardLink", "no Odoo backend is configured"},
      {"GetOdooConfig", "OdooConfig"},
      {"SetOdooConfig", "Ack"},
      {"StartDeviceLink", "DeviceLinkStarted"},
      {"GetDeviceLinkStatus", "DeviceLinkStatus"},
  };
  ASSERT_EQ(expected.size(), std::variant_size_v<IpcRequest::Variant>);

  AgentRig agent;
  auto answer = [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::vector<std::pair<std::string, std::string>> answers;
    (
        [&] {
          using Kind = std::variant_alternative_t<I, IpcRequest::Variant>;
          Kind kind{};
          if constexpr (std::is_same_v<Kind, IpcRequest::SetOdooConfig>)
            kind = {"https://odoo.example", "api-key-4711"};
          IpcRequest request = std::move(kind);
          const std::string name(request.name());
          const auto reply = agent.call(std::move(request));
          const auto* error = reply.get_if<IpcResponse::Error>();
          answers.emplace_back(name, error ? error->message : std::string(reply.name()));
        }(),
        ...);
    return answers;
  };
  for (const auto& [request, reply] :
       answer(std::make_index_sequence<std::variant_size_v<IpcRequest::Variant>>{})) {
    ASSERT_TRUE(expected.contains(request)) << request;
    EXPECT_EQ(reply, expected.at(request)) << request;
  }
}

// Writes to these tables fail inside SQLite, as on a disk that refuses them.
void refuse_writes(AgentRig& agent, bool refuse) {
  auto db = tq_storage::sqlite::Connection::open(agent.db_path().string()).value();
  for (const char* table : {"time_entries", "sessions"}) {
    const std::string trigger = std::string("refuse_") + table;
    const std::string sql = refuse ? "CREATE TRIGGER " + trigger + " BEFORE UPDATE ON " + table +
                                         " BEGIN SELECT RAISE(FAIL, 'disk I/O error'); END;"
                                   : "DROP TRIGGER " + trigger + ";";
    ASSERT_TRUE(db.execute_batch(sql)) << sql;
  }
}

TEST(Services, AChangeWhoseWriteFailsChangesNothingAndTheFailureIsLogged) {
  AgentRig agent;
  agent.signed_in("alice");
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::StartTimer{})));
  agent.clock_->advance(secs(120));
  refuse_writes(agent, true);

  tq_core::log::ScopedCapture log;
  const std::string refused = "dependency 'storage' unavailable: disk I/O error";
  for (const IpcRequest& request :
       {IpcRequest(IpcRequest::PauseTimer{}), IpcRequest(IpcRequest::StopTimer{}),
        IpcRequest(IpcRequest::Logout{})})
    EXPECT_EQ(agent.error_of(request), refused) << request.name();
  const auto report = agent.health();
  EXPECT_TRUE(report.timer.state.is_running());
  EXPECT_TRUE(report.tracking.state.is_active());
  EXPECT_EQ(agent.call(IpcRequest::WhoAmI{}), IpcResponse(IpcResponse::CurrentUser{"alice"}));
  const auto logged = log->with_message("a request failed on storage");
  ASSERT_EQ(logged.size(), 3u);
  for (const auto& line : logged) {
    EXPECT_EQ(line.level, tq_core::log::Level::Error);
    EXPECT_EQ(line.field("error"), refused);
  }

  refuse_writes(agent, false);
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::StopTimer{})));
  EXPECT_EQ(agent.entry_rows().at(0).duration_ms, 120'000);
  ASSERT_TRUE(is_ack(agent.call(IpcRequest::Logout{})));
}

TEST(Services, ARestoreThatCannotReadStorageSaysSo) {
  AgentRig agent;
  agent.stored_user("alice");
  {
    auto db = tq_storage::sqlite::Connection::open(agent.db_path().string()).value();
    ASSERT_TRUE(db.execute_batch("DROP TABLE users;"));
  }
  tq_core::log::ScopedCapture log;
  agent.restore_session();
  EXPECT_EQ(agent.call(IpcRequest::WhoAmI{}), IpcResponse(IpcResponse::CurrentUser{}));
  const auto logged = log->with_message("failed to read the previous session; starting signed out");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, tq_core::log::Level::Error);
  EXPECT_NE(logged[0].field("error")->find("no such table: users"), std::string::npos)
      << *logged[0].field("error");
}

// A time-entry store whose insert throws, as a defect deep in a service might.
class ThrowingEntries final : public tq_storage::TimeEntryRepository {
 public:
  explicit ThrowingEntries(std::shared_ptr<tq_storage::TimeEntryRepository> inner)
      : inner_(std::move(inner)) {}
  tq_storage::Task<void> insert(const tq_core::TimeEntry&) override {
    throw std::runtime_error("entry store exploded");
  }
  tq_storage::Task<void> update(const tq_core::TimeEntry& e) override { return inner_->update(e); }
  tq_storage::Task<bool> record_duration(tq_core::TimeEntryId id,
                                         tq_core::WallDuration d) override {
    return inner_->record_duration(id, d);
  }
  tq_storage::Task<std::optional<tq_core::TimeEntry>> get(tq_core::TimeEntryId id) override {
    return inner_->get(id);
  }
  tq_storage::Task<std::optional<tq_core::TimeEntry>> active_for_user(
      tq_core::UserId user) override {
    return inner_->active_for_user(user);
  }
  tq_storage::Task<std::int64_t> completed_total_ms(tq_core::UserId user, tq_core::Timestamp from,
                                                    tq_core::Timestamp to) override {
    return inner_->completed_total_ms(user, from, to);
  }

 private:
  std::shared_ptr<tq_storage::TimeEntryRepository> inner_;
};

TEST(Services, AnExceptionBecomesOneErrorReplyAndTheConnectionGoesOn) {
  AgentRig agent;
  agent.stop();
  auto storage = agent
                     .block_on(tq_storage::Storage::open(agent.runtime_.blocking_executor(),
                                                         agent.db_path(), {}))
                     .value();
  agent.start(std::make_shared<ThrowingEntries>(storage));
  agent.signed_in();

  Client client(agent.socket_path());
  const auto reply = client.call(IpcRequest::StartTimer{});
  const auto* error = reply.get_if<IpcResponse::Error>();
  ASSERT_TRUE(error) << reply.name();
  EXPECT_NE(error->message.find("entry store exploded"), std::string::npos) << error->message;
  EXPECT_TRUE(client.call(IpcRequest::Ping{}).get_if<IpcResponse::Pong>());
  // The timer's lock was released on the way out.
  EXPECT_TRUE(agent.health().timer.state.is_stopped());
}

}  // namespace
}  // namespace tq_agentd
