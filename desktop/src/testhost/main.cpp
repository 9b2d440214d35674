// tolvenar-desktop-testhost: the shell's core without a window, for tests. It serves the embedded
// page and its assets over HTTP on 127.0.0.1 with their real headers, carries the page's command
// invocations (POST /__invoke) to the same invocation path as the native window, and records
// what the page asked of the window system, the browser and the notifications (GET /__recorded).
//
//   tolvenar-desktop-testhost <port>     (0: any free port; the port is the first line printed)
//
// It ends on SIGINT or SIGTERM (on Windows: Ctrl+C, Ctrl+Break or its console's close). It
// starts no agent: restart_agent does, like in the shell.

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <httplib.h>

#include "context/assets.hpp"
#include "context/context.hpp"
#include "lib/shell.hpp"
#include "platform/stop_requests.hpp"
#include "testhost/recording_app.hpp"
#include "tq_core/async/runtime.hpp"
#include "tq_core/json/record.hpp"

namespace {

using namespace tolvenar_desktop;
namespace json = tq_core::json;

void reply_json(httplib::Response& res, const json::Value& value) {
  res.set_content(json::to_text(value), "application/json");
}

// Answered with the envelope and HTTP 200 either way.
void handle_invoke(Shell& shell, const std::string& own_origin, const httplib::Request& req,
                   httplib::Response& res) {
  auto invocation = read_invocation(req.body);
  if (!invocation) {
    res.status = 400;
    res.set_content("expected {\"cmd\": <name>, \"args\": {...}}", "text/plain");
    return;
  }
  // A page of any other origin is not the embedded page.
  const auto origin = !req.has_header("Origin") || req.get_header_value("Origin") == own_origin
                          ? permissions::Origin::Local
                          : permissions::Origin::Remote;
  std::promise<commands::Result> answer;
  auto answered = answer.get_future();
  shell.invoke(invocation->command, std::move(invocation->args), context::MAIN_WINDOW.label, origin,
               [&answer](commands::Result result) { answer.set_value(std::move(result)); });
  reply_json(res, answer_envelope(answered.get()));
}

void handle_asset(const httplib::Request& req, httplib::Response& res) {
  auto served = assets::serve(assets::embedded(), req.path, context::CONTENT_SECURITY_POLICY);
  if (!served) {
    res.status = 404;
    res.set_content(served.error(), "text/plain");
    return;
  }
  if (served->csp) res.set_header("Content-Security-Policy", *served->csp);
  res.set_content(std::move(served->bytes), served->content_type);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tolvenar-desktop-testhost <port>\n");
    return 2;
  }
  const int wanted = std::atoi(argv[1]);
  platform::install_stop_requests();

  tq_core::async::Runtime runtime({.workers = 4, .blocking_threads = 4, .event_loop = true});
  testhost::RecordingApp app;
  agent_launcher::AgentLauncher launcher(runtime.blocking_executor());
  Shell shell(commands::Context{runtime, app, launcher});

  httplib::Server server;
  const int port = wanted == 0 ? server.bind_to_any_port("127.0.0.1")
                               : (server.bind_to_port("127.0.0.1", wanted) ? wanted : -1);
  if (port <= 0) {
    std::fprintf(stderr, "tolvenar-desktop-testhost: cannot listen on 127.0.0.1:%s\n", argv[1]);
    return 1;
  }
  const std::string own_origin = "http://127.0.0.1:" + std::to_string(port);
  server.Post("/__invoke", [&](const httplib::Request& req, httplib::Response& res) {
    handle_invoke(shell, own_origin, req, res);
  });
  server.Get("/__recorded", [&](const httplib::Request&, httplib::Response& res) {
    reply_json(res, app.recorded());
  });
  server.Get(".*", handle_asset);

  std::thread stopper([&] {
    platform::wait_for_stop();
    server.stop();
  });
  std::printf("%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  // Listening may also end by itself; the waiting thread is then woken the same way.
  platform::request_stop();
  stopper.join();
  runtime.stop();
  return 0;
}
