// tolvenar-desktop-testhost: the shell's core without a window, for tests. It serves the embedded
// page and its assets over HTTP on 127.0.0.1 with their real headers, carries the page's command
// invocations (POST /__invoke) to the same invocation path as the native window, and records
// what the page asked of the window system, the browser and the notifications (GET /__recorded).
//
//   tolvenar-desktop-testhost <port>     (0: any free port)
//
// Its first line of standard output is "listening <the page's address>", an address whose
// fragment holds this run's token (routes.hpp). It ends on SIGINT or SIGTERM (on Windows: Ctrl+C,
// Ctrl+Break or its console's close). It starts no agent: restart_agent does, like in the shell.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <httplib.h>

#include "lib/shell.hpp"
#include "platform/stop_requests.hpp"
#include "testhost/recording_app.hpp"
#include "testhost/routes.hpp"
#include "tq_core/async/runtime.hpp"

using namespace tolvenar_desktop;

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
  // The page's calls are small requests that wait for their answers: an answer written in parts
  // must not wait for the browser's acknowledgement of the first (Nagle's rule), which cost each
  // call a delayed acknowledgement (40 ms on Linux).
  server.set_tcp_nodelay(true);
  const int port = wanted == 0 ? server.bind_to_any_port("127.0.0.1")
                               : (server.bind_to_port("127.0.0.1", wanted) ? wanted : -1);
  if (port <= 0) {
    std::fprintf(stderr, "tolvenar-desktop-testhost: cannot listen on 127.0.0.1:%s\n", argv[1]);
    return 1;
  }
  const std::string token = testhost::make_run_token();
  if (token.empty()) {
    std::fprintf(stderr, "tolvenar-desktop-testhost: no secure random source for the run's token\n");
    return 1;
  }
  testhost::add_routes(server, shell, app, "http://127.0.0.1:" + std::to_string(port), token);

  std::thread stopper([&] {
    platform::wait_for_stop();
    server.stop();
  });
  std::printf("%s\n", testhost::listening_line(port, token).c_str());
  std::fflush(stdout);
  server.listen_after_bind();
  // Listening may also end by itself; the waiting thread is then woken the same way.
  platform::request_stop();
  stopper.join();
  runtime.stop();
  return 0;
}
