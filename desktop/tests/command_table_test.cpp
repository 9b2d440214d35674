// The command table and the framework's checks in front of it, against a scripted agent: the
// refusals that come before anything is sent, the texts of unexpected replies, the permission
// check of plug-in commands, and which addresses from the agent are opened.
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "support/scripted_agent.hpp"
#include "support/shell_fixture.hpp"

namespace tolvenar_desktop {
namespace {

using testing::frame;
using testing::read_request;
using testing::ScriptedAgent;
using testing::send;
using testing::ShellFixture;
using testing::Socket;

// Answers every connection with `reply` (a response JSON) and counts the requests.
std::vector<ScriptedAgent::Script> answering(std::string reply, int& requests, int times = 2) {
  std::vector<ScriptedAgent::Script> scripts;
  for (int i = 0; i < times; ++i)
    scripts.push_back([reply, &requests](Socket& s) {
      if (!read_request(s)) return;
      ++requests;
      send(s, frame(R"({"id":1,"version":1,"response":)" + reply + "}"));
    });
  return scripts;
}

TEST(CommandTable, RefusesUnknownNamesAndBadArgumentsBeforeAnythingIsSent) {
  int requests = 0;
  ScriptedAgent agent(answering(R"({"type":"Ack"})", requests));
  ShellFixture f;
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"Ping", "{}", "error: Command Ping not found"},
      {"ping ", "{}", "error: Command ping  not found"},
      {"set_odoo_config", R"({"baseUrl":"https://o"})",
       "error: invalid args `apiKey` for command `set_odoo_config`: command set_odoo_config "
       "missing required key apiKey"},
      {"set_odoo_config", "{}",
       "error: invalid args `baseUrl` for command `set_odoo_config`: command set_odoo_config "
       "missing required key baseUrl"},
      {"set_odoo_config", R"({"base_url":"https://o","api_key":"k"})",
       "error: invalid args `baseUrl` for command `set_odoo_config`: command set_odoo_config "
       "missing required key baseUrl"},
      {"set_odoo_config", R"({"baseUrl":7,"apiKey":"k"})",
       "error: invalid args `baseUrl` for command `set_odoo_config`: invalid type: integer `7`, "
       "expected a string"},
      {"login", R"({"identifier":"ann","secret":null})",
       "error: invalid args `secret` for command `login`: invalid type: null, expected a string"},
      {"resolve_idle_time", R"({"keep":"true"})",
       "error: invalid args `keep` for command `resolve_idle_time`: invalid type: string "
       "\"true\", expected a boolean"},
      {"resolve_idle_time", "{}",
       "error: invalid args `keep` for command `resolve_idle_time`: command resolve_idle_time "
       "missing required key keep"},
      {"set_active_project", R"({"projectId":12.5})",
       "error: invalid args `projectId` for command `set_active_project`: invalid type: floating "
       "point `12.5`, expected i64"},
      {"set_active_project", R"({"projectId":"12"})",
       "error: invalid args `projectId` for command `set_active_project`: invalid type: string "
       "\"12\", expected i64"},
      {"set_active_project", R"({"projectId":1,"taskId":9223372036854775808})",
       "error: invalid args `taskId` for command `set_active_project`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"start_timer", R"({"note":5})",
       "error: invalid args `note` for command `start_timer`: invalid type: integer `5`, expected "
       "a string"},
  };
  for (const auto& [command, args, outcome] : cases)
    EXPECT_EQ(f.outcome(command, args), outcome) << command << " " << args;
  EXPECT_EQ(requests, 0);
  // Answered at once, whatever its arguments, agent or not.
  EXPECT_EQ(f.outcome("toggle_timer_shortcut_label", R"({"x":1})"), "\"Ctrl+Alt+T\"");
}

TEST(CommandTable, SendsDecodedArgumentsUnchanged) {
  std::vector<tq_ipc::IpcRequest> sent;
  std::vector<ScriptedAgent::Script> scripts;
  for (int i = 0; i < 4; ++i)
    scripts.push_back([&sent](Socket& s) {
      sent.push_back(read_request(s).value().request);
      send(s, frame(R"({"id":1,"version":1,"response":{"type":"Ack"}})"));
    });
  ScriptedAgent agent(std::move(scripts));
  ShellFixture f;
  EXPECT_EQ(f.outcome("start_timer", R"({"note":"  "})"), "null");
  EXPECT_EQ(f.outcome("start_timer", R"({"note":null})"), "null");
  EXPECT_EQ(f.outcome("set_active_project", R"({"projectId":null,"taskId":7})"), "null");
  EXPECT_EQ(f.outcome("set_odoo_config", R"({"baseUrl":"","apiKey":""})"), "null");
  using R = tq_ipc::IpcRequest;
  const std::vector<R> want = {R::StartTimer{"  "}, R::StartTimer{},
                               R::SetActiveProject{std::nullopt, 7}, R::SetOdooConfig{"", ""}};
  EXPECT_EQ(sent, want);
}

TEST(CommandTable, NamesItselfOrTheAgentWhenTheReplyIsOfAnotherKind) {
  struct Case {
    const char* command;
    const char* reply;
    std::string outcome;
  };
  const Case cases[] = {
      {"stop_timer", R"({"type":"Pong"})", "error: unexpected response from agent: Pong"},
      {"get_active_project", R"({"type":"Ack"})",
       "error: unexpected response to get_active_project: Ack"},
      {"ping", R"({"type":"Error","message":"protocol version mismatch"})",
       "error: unexpected response to ping: Error { message: \"protocol version mismatch\" }"},
      {"get_health", R"({"type":"Error","message":"dependency 'storage' unavailable: x"})",
       "error: dependency 'storage' unavailable: x"},
      {"open_dashboard", R"({"type":"Ack"})",
       "error: unexpected response to get_dashboard_link: Ack"},
      {"set_odoo_config", R"({"type":"OdooConfig","base_url":"https://o","api_key":"sk-9f3e"})",
       "error: unexpected response from agent: OdooConfig { base_url: Some(\"https://o\"), "
       "api_key: Some(<redacted>) }"},
      {"who_am_i", R"({"type":"CurrentUser"})", "null"},
      {"get_odoo_config", R"({"type":"OdooConfig","base_url":"https://o"})",
       R"({"api_key":null,"base_url":"https://o"})"},
      {"get_device_link_status", R"({"type":"DeviceLinkStatus","status":{"status":"Pending"}})",
       R"({"status":"Pending"})"},
  };
  for (const auto& c : cases) {
    int requests = 0;
    ScriptedAgent agent(answering(c.reply, requests, 1));
    ShellFixture f;
    EXPECT_EQ(f.outcome(c.command, R"({"baseUrl":"u","apiKey":"k"})"), c.outcome) << c.command;
    EXPECT_EQ(requests, 1) << c.command;
  }
}

TEST(CommandTable, OpensOnlyPlainWebAddressesFromTheAgentAndEachOnce) {
  struct Case {
    std::string url;
    bool opened;
  };
  const Case cases[] = {
      {"https://odoo.example/tolvenar/link_device?port=4711&state=x", true},
      {"HTTP://odoo.example:8069/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/home/ann/report.html", false},
      {"https//odoo.example", false},
      {"https://", false},
      {"https://ann:pw@odoo.example/", false},
      {"https://odoo.example/a b", false},
      {"https://odoo.example/\n", false},
  };
  for (const auto& c : cases) {
    for (const char* command : {"start_device_link", "open_dashboard"}) {
      int requests = 0;
      const std::string kind = std::string_view(command) == "start_device_link"
                                   ? R"({"type":"DeviceLinkStarted","auth_url":)"
                                   : R"({"type":"DashboardLink","url":)";
      ScriptedAgent agent(
          answering(kind + tq_core::json::to_text(tq_core::json::Value(c.url)) + "}", requests, 1));
      ShellFixture f;
      const auto result = f.invoke(command);
      const auto opened = *f.app.recorded().find("opened")->as_array();
      if (c.opened) {
        EXPECT_TRUE(result.has_value()) << command << " " << c.url;
        ASSERT_EQ(opened.size(), 1u) << c.url;
        EXPECT_EQ(*opened[0].as_string(), c.url);
      } else {
        ASSERT_FALSE(result.has_value()) << command << " " << c.url;
        EXPECT_TRUE(result.error().starts_with("the agent's address was not opened: "))
            << result.error();
        EXPECT_TRUE(opened.empty()) << c.url;
      }
    }
  }
}

// An application whose browser takes its time to start: open_url waits until released.
class SlowOpener final : public App {
 public:
  bool has_window(std::string_view) override { return true; }
  std::expected<void, std::string> window(std::string_view, WindowOp) override { return {}; }
  std::expected<void, std::string> open_url(const std::string&) override {
    opening_.set_value();
    released_.wait();
    return {};
  }
  bool notification_permission_granted() override { return true; }
  void notify(const std::string&, const std::string&, NotifyDone done) override { done({}); }
  void exit(int) override {}

  std::promise<void> opening_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// A command that waits on the system holds up no other, even on a runtime of one worker: what may
// wait runs on the blocking pool.
TEST(CommandTable, ACommandThatWaitsOnTheSystemHoldsUpNoOther) {
  int requests = 0;
  auto scripts = answering(R"({"type":"DashboardLink","url":"https://odoo.example/my"})", requests, 1);
  const auto pong = answering(R"({"type":"Pong"})", requests, 1);
  scripts.insert(scripts.end(), pong.begin(), pong.end());
  ScriptedAgent agent(std::move(scripts));
  tq_core::async::Runtime runtime({.workers = 1, .blocking_threads = 1});
  SlowOpener app;
  agent_launcher::AgentLauncher launcher(runtime.blocking_executor());
  Shell shell(commands::Context{runtime, app, launcher});
  const auto invoke = [&](std::string_view command) {
    auto answer = std::make_shared<std::promise<commands::Result>>();
    auto answered = answer->get_future();
    shell.invoke(command, tq_core::json::Object{}, "main", permissions::Origin::Local,
                 [answer](commands::Result r) { answer->set_value(std::move(r)); });
    return answered;
  };

  auto opened = invoke("open_dashboard");
  app.opening_.get_future().wait();
  auto pinged = invoke("ping");
  const bool ping_answered = pinged.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  app.release_.set_value();
  EXPECT_TRUE(ping_answered);
  EXPECT_TRUE(opened.get().has_value());
  EXPECT_TRUE(pinged.get().has_value());
  EXPECT_EQ(requests, 2);
}

TEST(FrameworkChecks, PluginCommandsNeedAGrantAndAnImplementation) {
  testing::RuntimeDir no_agent;
  ShellFixture f;
  using permissions::Origin;
  const auto text = [&](std::string_view command, std::string_view args = "{}",
                        Origin origin = Origin::Local, std::string_view window = "main") {
    auto r = f.invoke(command, args, origin, window);
    return r ? tq_core::json::to_text(*r) : "error: " + r.error();
  };
  EXPECT_EQ(text("plugin:window|set_size"),
            "error: Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(text("plugin:window|hide"), "error: Command plugin:window|hide not allowed by ACL");
  EXPECT_EQ(text("plugin:opener|open_url"),
            "error: Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(text("plugin:global-shortcut|register"),
            "error: Command plugin:global-shortcut|register not allowed by ACL");
  EXPECT_EQ(text("plugin:path|join"), "error: Command plugin:path|join not found");
  EXPECT_EQ(text("plugin:window|minimize", "{}", Origin::Local, "other"),
            "error: Command plugin:window|minimize not allowed by ACL");
  EXPECT_EQ(text("ping", "{}", Origin::Remote), "error: Command ping not allowed by ACL");
  EXPECT_EQ(text("plugin:window|minimize", "{}", Origin::Remote),
            "error: Command plugin:window|minimize not allowed by ACL");

  EXPECT_EQ(text("plugin:window|minimize", R"({"label":"main"})"), "null");
  EXPECT_EQ(text("plugin:window|toggle_maximize"), "null");
  EXPECT_EQ(text("plugin:window|close", R"({"label":"elsewhere"})"), "error: window not found");
  EXPECT_EQ(text("plugin:notification|is_permission_granted"), "true");
  EXPECT_EQ(text("plugin:notification|notify", R"({"options":{"title":"T","body":"B"}})"), "null");
  EXPECT_EQ(text("bring_to_front"), "null");
  EXPECT_EQ(tq_core::json::to_text(f.app.recorded()),
            R"({"notifications":[{"body":"B","title":"T"}],"opened":[],"window":[)"
            R"({"label":"main","op":"minimize"},{"label":"main","op":"toggle_maximize"},)"
            R"({"label":"main","op":"show"},{"label":"main","op":"unminimize"},)"
            R"({"label":"main","op":"set_focus"}]})");

  EXPECT_EQ(permissions::window_grants().size(), 112u);
  for (std::string_view name : commands::command_names())
    EXPECT_TRUE(permissions::check(name, "main", Origin::Local)) << name;
}

}  // namespace
}  // namespace tolvenar_desktop
