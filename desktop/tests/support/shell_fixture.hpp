#pragma once

// The shell's core as the native window and the test host run it: a runtime, the recording
// application of the test host, a launcher, and one invocation answered synchronously.

#include <future>
#include <optional>
#include <string_view>

#include "agent_launcher/agent_launcher.hpp"
#include "lib/shell.hpp"
#include "testhost/recording_app.hpp"
#include "tq_core/async/runtime.hpp"
#include "tq_core/json/record.hpp"

namespace tolvenar_desktop::testing {

struct ShellFixture {
  explicit ShellFixture(std::optional<std::filesystem::path> agent_program = std::nullopt)
      : launcher(runtime.blocking_executor(), std::move(agent_program)),
        shell(commands::Context{runtime, app, launcher}) {}

  // Invokes `command` with `args` (JSON text) from the embedded page and waits for the answer.
  commands::Result invoke(std::string_view command, std::string_view args = "{}",
                          permissions::Origin origin = permissions::Origin::Local,
                          std::string_view window = "main") {
    auto parsed = tq_core::json::parse(args);
    std::promise<commands::Result> answer;
    auto answered = answer.get_future();
    shell.invoke(command, parsed.value(), window, origin,
                 [&answer](commands::Result r) { answer.set_value(std::move(r)); });
    return answered.get();
  }

  // The answer as one text: the value's JSON, or "error: " and the failure text.
  std::string outcome(std::string_view command, std::string_view args = "{}") {
    auto r = invoke(command, args);
    return r ? tq_core::json::to_text(*r) : "error: " + r.error();
  }

  tq_core::async::Runtime runtime{{.workers = 2, .blocking_threads = 2}};
  testhost::RecordingApp app;
  agent_launcher::AgentLauncher launcher;
  Shell shell;
};

}  // namespace tolvenar_desktop::testing
