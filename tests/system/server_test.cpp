// The agent with a company server: the fake one, in this process, with the agent pointed at it
// through the environment.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include "tq_agent_harness/agent_process.hpp"
#include "tq_fake_odoo/fake_odoo.hpp"
#include "tq_ipc/endpoint.hpp"
#include "tq_system/agent_secrets.hpp"
#include "tq_system/database.hpp"
#include "tq_system/requests.hpp"

namespace {

using namespace std::chrono_literals;
using tq_agent_harness::AgentHome;
using tq_agent_harness::AgentProcess;
using tq_agent_harness::read_file;
using tq_fake_odoo::Behaviour;
using tq_fake_odoo::Endpoint;
using tq_ipc::DeviceLinkStatus;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;
using tq_system::ask;

const IpcResponse kAck = IpcResponse::Ack{};

// Polls `done` every 10 ms for at most 10 s.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The value of one parameter of a URL's query, as the agent wrote it.
std::string query_value(const std::string& url, const std::string& name) {
  const auto at = url.find("&" + name + "=") != std::string::npos ? url.find("&" + name + "=")
                                                                  : url.find("?" + name + "=");
  const auto begin = at + name.size() + 2;
  return url.substr(begin, url.find('&', begin) - begin);
}

// A connection to the agent's sign-in listener.
std::unique_ptr<asio::ip::tcp::socket> connect_to_listener(asio::io_context& io,
                                                           const std::string& auth_url) {
  auto socket = std::make_unique<asio::ip::tcp::socket>(io);
  socket->connect({asio::ip::address_v4::loopback(),
                   static_cast<std::uint16_t>(std::stoi(query_value(auth_url, "port")))});
  return socket;
}

// What a browser gets back from the agent's sign-in listener for `request`: what came until the
// listener closed, or within 20 s; with `close_at_once` the connection is closed without sending
// anything.
std::string browse(const std::string& auth_url, const std::string& request,
                   bool close_at_once = false) {
  asio::io_context io;
  const auto socket = connect_to_listener(io, auth_url);
  if (close_at_once) return {};
  std::error_code ec;
  asio::write(*socket, asio::buffer(request), ec);
  std::string reply;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    pollfd p{socket->native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(socket->native_handle(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

std::string callback(const std::string& query) {
  return "GET /callback?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string page(const std::string& title, const std::string& text) {
  const std::string body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
      "</title></head><body style=\"font-family:sans-serif;text-align:center;padding:48px;\"><h2>" +
      title + "</h2><p>" + text + "</p></body></html>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
const std::string kLinkedPage =
    page("Device linked",
         "You're signed in to Tolvenar Orlune. You can close this tab and return to the desktop "
         "app.");
const std::string kCancelledPage =
    page("Sign-in cancelled", "You can close this tab and return to the desktop app.");

std::int64_t count_rows(const AgentHome& home, const std::string& sql) {
  auto db = tq_storage::sqlite::Connection::open(home.database_path().string()).value();
  (void)db.set_busy_timeout(5000);
  auto select = db.prepare(sql).value();
  (void)select.step();
  return select.row().int64(0).value_or(-1);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tq_system::clear_agent_secrets();
    point_at_server(home_);
  }
  void TearDown() override { tq_system::clear_agent_secrets(); }

  void point_at_server(AgentHome& home) {
    home.set_env("TOLVENAR_ODOO_BASE_URL", server_.base_url());
    home.set_env("TOLVENAR_ODOO_API_KEY", server_.api_key());
  }
  std::string auth_url(AgentProcess& agent) {
    const auto reply = ask(agent, IpcRequest::StartDeviceLink{});
    const auto* started = reply.get_if<IpcResponse::DeviceLinkStarted>();
    EXPECT_TRUE(started) << reply.name();
    return started ? started->auth_url : std::string();
  }
  // The first status that is no longer Pending.
  DeviceLinkStatus settled_status(AgentProcess& agent) {
    DeviceLinkStatus status = DeviceLinkStatus::Pending{};
    eventually([&] {
      const auto reply = ask(agent, IpcRequest::GetDeviceLinkStatus{});
      const auto* answered = reply.get_if<IpcResponse::DeviceLinkStatus>();
      if (answered) status = answered->status;
      return answered && !status.get_if<DeviceLinkStatus::Pending>();
    });
    return status;
  }
  std::uint64_t recorded_today(AgentProcess& agent) {
    const auto report = tq_system::health(agent);
    return report ? report->recorded_today_seconds : ~0ull;
  }

  tq_fake_odoo::FakeOdooServer server_;
  AgentHome home_;
};

TEST_F(ServerTest, StartUpRegistersTheDeviceThenAsksForTodaysDeductions) {
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  EXPECT_TRUE(eventually([&] { return !server_.requests_to(Endpoint::Today).empty(); }));
  const auto device_id = read_file(home_.data_dir() / "device-id");
  EXPECT_EQ(agent.stop(), 0) << agent.stderr_text();

  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/api/v1/devices/register");
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_FALSE(requests[0].header("Authorization"));
  const std::string body = requests[0].body;
  EXPECT_TRUE(
      body.starts_with(R"({"app_version":"0.1.0","device_uuid":")" + *device_id + R"(","name":")"))
      << body;
  EXPECT_TRUE(body.ends_with(R"(","platform":"Linux"})")) << body;
  const auto today = server_.requests_to(Endpoint::Today).at(0);
  EXPECT_TRUE(today.header("Authorization")->starts_with("Bearer ")) << today.target;
  EXPECT_EQ(home_.log_lines_with("registered with Odoo backend").size(), 1u);
  // Nobody was signed in, so the device policy waits for the first sign-in.
  EXPECT_TRUE(server_.requests_to(Endpoint::Config).empty());
}

TEST_F(ServerTest, AFailedRegistrationIsAWarningAndTheStartGoesOn) {
  server_.set(Endpoint::Register,
              Behaviour{.status = 409, .body = R"({"error":{"message":"device is retired"}})"});
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  constexpr std::string_view kWarning =
      "failed to self-register with Odoo at startup; the sync engine's own health check and "
      "backoff will keep retrying";
  // The registration runs beside the serving agent: a stop before its answer abandons it.
  EXPECT_TRUE(eventually([&] { return !home_.log_lines_with(kWarning).empty(); }));
  EXPECT_EQ(agent.stop(), 0);
  const auto warned = home_.log_lines_with(kWarning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(R"("level":"WARN")"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("dependency 'odoo sync transport' unavailable: HTTP 409: device is "
                           "retired"),
            std::string::npos)
      << warned[0];
  EXPECT_TRUE(home_.log_lines_with("registered with Odoo backend").empty());
}

TEST_F(ServerTest, WithoutAServerNothingIsAskedAndNoProjectCanBeChosen) {
  const struct {
    const char* name;
    std::optional<std::string> url, key;
  } cases[] = {
      {"no variables", std::nullopt, std::nullopt},
      {"URL alone", server_.base_url(), std::nullopt},
      {"empty key", server_.base_url(), ""},
  };
  for (const auto& c : cases) {
    AgentHome home;
    home.set_env("TOLVENAR_ODOO_BASE_URL", c.url);
    home.set_env("TOLVENAR_ODOO_API_KEY", c.key);
    AgentProcess agent(home);
    ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
    EXPECT_EQ(ask(agent, IpcRequest::SetActiveProject{1, std::nullopt}),
              IpcResponse(IpcResponse::Error{"no Odoo backend is configured"}))
        << c.name;
    EXPECT_EQ(ask(agent, IpcRequest::ListProjects{}), IpcResponse(IpcResponse::Projects{}));
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_EQ(home.log_lines_with("using in-memory mock sync transport").size(), 1u) << c.name;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ServerTest, ABrowserSignInStoresTheServerSignsInAndReadsThePolicy) {
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  EXPECT_EQ(ask(agent, IpcRequest::GetDeviceLinkStatus{}),
            IpcResponse(IpcResponse::DeviceLinkStatus{DeviceLinkStatus::Idle{}}));
  ASSERT_EQ(ask(agent, IpcRequest::SetOdooConfig{server_.base_url() + "/", ""}), kAck);

  const std::string url = auth_url(agent);
  const std::string device_id = *read_file(home_.data_dir() / "device-id");
  const std::string prefix =
      server_.base_url() + "/tolvenar/link_device?device_uuid=" + device_id + "&name=";
  EXPECT_TRUE(url.starts_with(prefix)) << url;
  EXPECT_NE(url.find("&platform=Linux&port="), std::string::npos) << url;
  const std::string state = query_value(url, "state");
  EXPECT_EQ(state.size(), 72u) << url;
  EXPECT_TRUE(url.ends_with("&state=" + state)) << url;
  EXPECT_EQ(ask(agent, IpcRequest::GetDeviceLinkStatus{}),
            IpcResponse(IpcResponse::DeviceLinkStatus{DeviceLinkStatus::Pending{}}));

  const auto config_requests = server_.requests_to(Endpoint::Config).size();
  EXPECT_EQ(browse(url, callback("state=" + state +
                                 "&key=k%2B77&user_name=Ada%20Lovelace&user_login=ada")),
            kLinkedPage);
  EXPECT_EQ(settled_status(agent), DeviceLinkStatus::Approved{"Ada Lovelace"});

  const auto toml = read_file(home_.config_dir() / "config.toml");
  ASSERT_TRUE(toml);
  EXPECT_NE(toml->find(server_.base_url() + "/"), std::string::npos) << *toml;
  EXPECT_EQ(tq_system::agent_secret(tq_system::kApiKeyEntry), "ays3Nw==");  // "k+77"
  EXPECT_EQ(count_rows(home_, "SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(ask(agent, IpcRequest::WhoAmI{}), IpcResponse(IpcResponse::CurrentUser{"ada"}));
  EXPECT_EQ(server_.requests_to(Endpoint::Config).size(), config_requests + 1);

  // A second poll answers the same and changes nothing.
  EXPECT_EQ(ask(agent, IpcRequest::GetDeviceLinkStatus{}),
            IpcResponse(IpcResponse::DeviceLinkStatus{DeviceLinkStatus::Approved{"Ada Lovelace"}}));
  EXPECT_EQ(count_rows(home_, "SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(server_.requests_to(Endpoint::Config).size(), config_requests + 1);
  EXPECT_EQ(agent.stop(), 0);
}

TEST_F(ServerTest, BrowserCallbacksThatFailSayWhy) {
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  ASSERT_EQ(ask(agent, IpcRequest::SetOdooConfig{server_.base_url(), "old-key"}), kAck);

  const struct {
    const char* name;
    std::function<std::string(const std::string& state)> request;
    std::string page;
    DeviceLinkStatus status;
  } cases[] = {
      {"denied", [](auto& s) { return "GET /cb?state=" + s + "&error=denied HTTP/1.1\r\n\r\n"; },
       kCancelledPage, DeviceLinkStatus::Denied{}},
      {"another error",
       [](auto& s) { return "GET /cb?state=" + s + "&error=consent+expired HTTP/1.1\r\n\r\n"; },
       kCancelledPage, DeviceLinkStatus::Failed{"consent expired"}},
      {"no key", [](auto& s) { return "GET /cb?state=" + s + "&user_name=Ada HTTP/1.1\r\n\r\n"; },
       kLinkedPage, DeviceLinkStatus::Failed{"Odoo did not return an API key"}},
  };
  for (const auto& c : cases) {
    const std::string url = auth_url(agent);
    EXPECT_EQ(browse(url, c.request(query_value(url, "state"))), c.page) << c.name;
    EXPECT_EQ(settled_status(agent), c.status) << c.name;
  }

  // Browsers open spare connections: one closed without a request leaves the attempt waiting.
  const std::string url = auth_url(agent);
  browse(url, "", /*close_at_once=*/true);
  EXPECT_EQ(ask(agent, IpcRequest::GetDeviceLinkStatus{}),
            IpcResponse(IpcResponse::DeviceLinkStatus{DeviceLinkStatus::Pending{}}));
  EXPECT_EQ(browse(url, callback("state=" + query_value(url, "state") + "&key=k2&user_login=bo")),
            kLinkedPage);
  EXPECT_EQ(settled_status(agent), DeviceLinkStatus::Approved{"bo"});

  // Nothing of the failed attempts was stored.
  EXPECT_EQ(count_rows(home_, "SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(agent.stop(), 0);
}

TEST_F(ServerTest, NoOtherConnectionHoldsOrEndsTheSignIn) {
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  ASSERT_EQ(ask(agent, IpcRequest::SetOdooConfig{server_.base_url(), ""}), kAck);
  const std::string url = auth_url(agent);
  const std::string state = query_value(url, "state");

  // Any local process can connect: three that send nothing and one that sends a byte, held open.
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
  for (int i = 0; i < 4; ++i) held.push_back(connect_to_listener(io, url));
  asio::write(*held.back(), asio::buffer("G", 1));

  // Requests that are not the callback get the error page, or nothing, and change nothing.
  const std::string refused =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  EXPECT_TRUE(browse(url, "GET /cb?state=0190&key=k HTTP/1.1\r\n\r\n").starts_with(refused));
  EXPECT_TRUE(browse(url, "GET /favicon.ico HTTP/1.1\r\n\r\n").starts_with(refused));
  EXPECT_EQ(browse(url, "GET /cb?state=" + state + "&pad=" + std::string(9000, 'x')), "");
  EXPECT_EQ(ask(agent, IpcRequest::GetDeviceLinkStatus{}),
            IpcResponse(IpcResponse::DeviceLinkStatus{DeviceLinkStatus::Pending{}}));

  // The browser's callback is answered beside them.
  EXPECT_EQ(browse(url, callback("state=" + state + "&key=k3&user_login=cy")), kLinkedPage);
  EXPECT_EQ(settled_status(agent), DeviceLinkStatus::Approved{"cy"});
  EXPECT_EQ(agent.stop(), 0);
}

TEST_F(ServerTest, ProjectsComeAsSentAndTheChoiceGoesWithTheTimerToTheServer) {
  tq_system::seed_signed_in_user(home_);
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  // The restored session's device policy is read once, in the background of the start.
  EXPECT_TRUE(eventually([&] {
    return home_.log_lines_with("adopted the company's screenshot interval").size() == 1;
  }));
  EXPECT_EQ(server_.requests_to(Endpoint::Config).size(), 1u);

  const auto listed = ask(agent, IpcRequest::ListProjects{});
  const auto* projects = listed.get_if<IpcResponse::Projects>();
  ASSERT_TRUE(projects) << listed.name();
  const std::vector<tq_ipc::ProjectSummary> expected = {
      {1, "Internal", {{11, "Meetings"}, {12, "Support"}}}, {2, "Website", {}}};
  EXPECT_EQ(projects->projects, expected);

  EXPECT_EQ(ask(agent, IpcRequest::StartTimer{}),
            IpcResponse(IpcResponse::Error{"choose a project before starting the timer"}));
  EXPECT_EQ(ask(agent, IpcRequest::SetActiveProject{1, 12}), kAck);
  EXPECT_EQ(ask(agent, IpcRequest::GetActiveProject{}),
            IpcResponse(IpcResponse::ActiveProjectInfo{tq_ipc::ActiveProject{1, 12}}));
  EXPECT_EQ(ask(agent, IpcRequest::StartTimer{"release notes"}), kAck);
  EXPECT_EQ(count_rows(home_,
                       "SELECT COUNT(*) FROM time_entries WHERE project_id = 1 AND "
                       "task_id = 12"),
            1);

  // The timer event reaches the server's events endpoint through the sync kicker.
  auto timer_started = [&] {
    for (const auto& request : server_.requests_to(Endpoint::Events))
      if (request.body.find(R"("event_type":"timer_started")") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(eventually(timer_started));
  const auto events = server_.requests_to(Endpoint::Events);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events[0].body.starts_with(R"({"events":[{)")) << events[0].body;
  EXPECT_TRUE(events[0].header("Authorization")->starts_with("Bearer "));
  EXPECT_EQ(agent.stop(), 0);
}

TEST_F(ServerTest, AFailedProjectListIsEmptyAndLogged) {
  server_.set(Endpoint::Projects, Behaviour{.status = 500, .body = "database is down"});
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  EXPECT_EQ(ask(agent, IpcRequest::ListProjects{}), IpcResponse(IpcResponse::Projects{}));
  EXPECT_EQ(agent.stop(), 0);
  const auto logged = home_.log_lines_with("failed to list projects from Odoo");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(R"("level":"ERROR")"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("HTTP 500: database is down"), std::string::npos) << logged[0];
}

TEST_F(ServerTest, TodaysTotalIsLessTheServersDeduction) {
  const auto seeded = tq_system::seed_signed_in_user(home_);
  {
    asio::thread_pool pool(1);
    auto storage =
        tq_core::testing::run(tq_storage::Storage::open(pool.get_executor(), home_.database_path(),
                                                        tq_system::seed_key()))
            .value();
    const auto now = tq_core::SystemClock().now();
    const tq_core::TimeEntry worked{.id = tq_core::TimeEntryId::generate(),
                                    .user_id = seeded.user.id,
                                    .device_id = seeded.device_id,
                                    .started_at = now,
                                    .ended_at = now,
                                    .duration = tq_core::WallDuration::from_secs(7200)};
    ASSERT_TRUE(tq_core::testing::run(storage->insert(worked)));
  }
  server_.set(Endpoint::Today, Behaviour{.body = R"({"seconds":7200,"deducted_seconds":1200})"});
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  EXPECT_TRUE(eventually([&] { return recorded_today(agent) == 6000; })) << recorded_today(agent);
  EXPECT_EQ(agent.stop(), 0);
}

// Signed in, the timer running and tracking on: a stop at any point of an activity window ends
// within the stop's bound, and the window, cut short at the signal, is stored and queued.
TEST_F(ServerTest, AStopEndsWithinItsBoundAndKeepsTheActivityWindowItCut) {
  // The window begins within two seconds of the timer's start and samples for 28 s.
  for (const auto into_window : {3s, 9s, 16s}) {
    AgentHome home;
    point_at_server(home);
    home.set_env("DISPLAY", std::nullopt);  // samples answer at once, as for an absent desktop
    tq_system::seed_signed_in_user(home);
    AgentProcess agent(home);
    ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
    ASSERT_EQ(ask(agent, IpcRequest::SetActiveProject{1, 12}), kAck);
    ASSERT_EQ(ask(agent, IpcRequest::StartTimer{}), kAck);
    std::this_thread::sleep_for(into_window);

    const auto signalled_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    agent.send_signal(SIGTERM);
    // The bound, and a margin for a busy machine to schedule the process's end.
    EXPECT_EQ(agent.wait_exit(tq_ipc::AGENT_STOP_BOUND + 3s), 0)
        << into_window.count() << " s into the window: " << agent.stderr_text();
    EXPECT_EQ(home.log_lines_with("tolvenar-agentd stopped").size(), 1u);

    const tq_system::StoredObservation* cut = nullptr;
    const auto observations = tq_system::stored_observations(home.database_path());
    for (const auto& o : observations)
      if (o.payload && std::holds_alternative<tq_core::ActivityLevel>(*o.payload)) cut = &o;
    ASSERT_NE(cut, nullptr) << into_window.count() << " s: no activity window was stored";
    const auto& level = std::get<tq_core::ActivityLevel>(*cut->payload);
    EXPECT_GE(cut->occurred_at_ms, signalled_ms - 1'000);
    EXPECT_GE(level.total_samples, 1u);
    EXPECT_LT(level.total_samples, 15u) << "the window ran to its end";
    bool queued = false;
    for (const auto& envelope : tq_system::outbox_envelopes(home.database_path())) {
      const auto* recorded = envelope ? std::get_if<tq_core::events::ObservationRecorded>(
                                            &envelope->event)
                                      : nullptr;
      queued |= recorded && tq_core::fmt_uuid_hyphenated(recorded->observation.id) == cut->id;
    }
    EXPECT_TRUE(queued) << into_window.count() << " s: the window is not in the outbox";
  }
}

TEST_F(ServerTest, ASilentServerDoesNotHoldTheStop) {
  // Registration answers; every call that needs a token waits for ever.
  server_.set(Endpoint::Token, Behaviour{.silent = true});
  AgentProcess agent(home_);
  ASSERT_TRUE(agent.wait_until_serving()) << agent.stderr_text();
  // The sync job and the day-deductions task are both waiting for their token now.
  EXPECT_TRUE(eventually([&] { return server_.requests_to(Endpoint::Token).size() >= 2; }));
  agent.send_signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0) << agent.stderr_text();
  EXPECT_EQ(home_.log_lines_with("tolvenar-agentd stopped").size(), 1u);
}

}  // namespace
