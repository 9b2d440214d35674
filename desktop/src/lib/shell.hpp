#pragma once

// What the web-view framework does with each invocation from the page, written once for the
// native window and the test host: the permission check, the few plug-in commands the page uses
// (window buttons and drag region, notifications), then the shell's command table. Every
// invocation is answered exactly once.

#include <string_view>

#include "commands/command_table.hpp"
#include "context/permissions.hpp"

namespace tolvenar_desktop {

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
