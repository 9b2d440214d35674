#pragma once

// What the web-view framework does with each invocation from the page, written once for the
// native window and the test host: the permission check, the few plug-in commands the page uses
// (window buttons and drag region, notifications), then the shell's command table. Every
// invocation is answered exactly once.

#include <optional>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "context/permissions.hpp"

namespace tolvenar_desktop {

// The page's call as both roads carry it, {"cmd": <name>, "args": {...}}; args default to {}.
struct Invocation {
  std::string command;
  tq_core::json::Value args;
};
std::optional<Invocation> read_invocation(std::string_view text);
// The answer's envelope: {"ok": true, "value": ...} or {"ok": false, "error": "<text>"}.
tq_core::json::Value answer_envelope(commands::Result result);

class Shell {
 public:
  explicit Shell(commands::Context context) : context_(context) {}

  // An invocation of `command` with `args` from the page in the window `window_label`.
  // Refusals: "Command <name> not allowed by ACL" (no grant) and "Command <name> not found"
  // (granted or the shell's, but not implemented).
  void invoke(std::string_view command, tq_core::json::Value args, std::string_view window_label,
              permissions::Origin origin, commands::Responder respond);

  commands::Context& context() { return context_; }

 private:
  commands::Context context_;
};

}  // namespace tolvenar_desktop
