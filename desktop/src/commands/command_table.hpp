#pragma once

// The shell's one entry point for the web UI: 26 commands by name, each with its camelCase
// arguments decoded before anything is sent, run as a task of its own on the shell's runtime
// (all but toggle_timer_shortcut_label, which answers at once), answered with a JSON value or a
// failure text. The table checks no permission and logs nothing; the API key and the secret are
// passed on and never echoed.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "agent_launcher/agent_launcher.hpp"
#include "lib/app.hpp"
#include "tq_core/async/runtime.hpp"
#include "tq_core/json/value.hpp"

namespace tolvenar_desktop::commands {

// A command's outcome as the page sees it: the value its call resolves with, or the text it is
// rejected with.
using Result = std::expected<tq_core::json::Value, std::string>;
using Responder = std::function<void(Result)>;

// What the commands work with.
struct Context {
  tq_core::async::Runtime& runtime;
  App& app;
  agent_launcher::AgentLauncher& launcher;
};

// The global shortcut's label, answered even when the shortcut could not be registered.
inline constexpr std::string_view TIMER_SHORTCUT_LABEL = "Ctrl+Alt+T";

// The 26 names, in the table's order.
std::span<const std::string_view> command_names();

// Takes one invocation. False when the name (compared whole, case and blanks included) is not in
// the table: the caller then rejects it with "Command <name> not found". True when the table has
// taken it over; `respond` is then called exactly once, from the task's thread.
bool invoke_handler(Context& context, std::string_view name, tq_core::json::Value args,
                    Responder respond);

}  // namespace tolvenar_desktop::commands
