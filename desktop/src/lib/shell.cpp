#include "lib/shell.hpp"

#include <array>
#include <utility>

#include "commands/args.hpp"
#include "tq_core/json/record.hpp"

namespace tolvenar_desktop {
namespace {

namespace json = tq_core::json;

struct WindowCommand {
  std::string_view name;
  WindowOp op;
};

// The window commands the page's buttons and drag region invoke.
constexpr std::array<WindowCommand, 5> kWindowCommands = {{
    {"plugin:window|minimize", WindowOp::Minimize},
    {"plugin:window|toggle_maximize", WindowOp::ToggleMaximize},
    {"plugin:window|internal_toggle_maximize", WindowOp::InternalToggleMaximize},
    {"plugin:window|close", WindowOp::Close},
    {"plugin:window|start_dragging", WindowOp::StartDragging},
}};

commands::Result not_found(std::string_view command) {
  return std::unexpected("Command " + std::string(command) + " not found");
}

// A window command acts on the window named by its `label`, or on the invoking window.
commands::Result window_command(App& app, std::string_view command, WindowOp op,
                                const json::Value& args, std::string_view window_label) {
  auto label = commands::optional_arg<std::string>(args, command, "label");
  if (!label) return std::unexpected(std::move(label.error()));
  const std::string target = label->value_or(std::string(window_label));
  if (!app.has_window(target)) return std::unexpected(std::string("window not found"));
  if (auto done = app.window(target, op); !done) return std::unexpected(std::move(done.error()));
  return json::Value();
}

// "plugin:notification|notify" with {"options": {"title": ..., "body": ...}}; answered when the
// notification server has answered.
void notify(App& app, const json::Value& args, commands::Responder respond) {
  static constexpr std::string_view kCommand = "plugin:notification|notify";
  const json::Value* options = args.find("options");
  const json::Value none = json::Object{};
  if (!options) options = &none;
  auto title = commands::optional_arg<std::string>(*options, kCommand, "title");
  if (!title) return respond(std::unexpected(std::move(title.error())));
  auto body = commands::optional_arg<std::string>(*options, kCommand, "body");
  if (!body) return respond(std::unexpected(std::move(body.error())));
  app.notify(title->value_or(""), body->value_or(""),
             [respond = std::move(respond)](std::expected<void, std::string> shown) {
               if (!shown) return respond(std::unexpected(std::move(shown.error())));
               respond(json::Value());
             });
}

}  // namespace

std::string_view window_op_name(WindowOp op) {
  switch (op) {
    case WindowOp::Show:
      return "show";
    case WindowOp::Unminimize:
      return "unminimize";
    case WindowOp::SetFocus:
      return "set_focus";
    case WindowOp::Hide:
      return "hide";
    case WindowOp::Minimize:
      return "minimize";
    case WindowOp::ToggleMaximize:
      return "toggle_maximize";
    case WindowOp::Close:
      return "close";
    case WindowOp::StartDragging:
      return "start_dragging";
    case WindowOp::InternalToggleMaximize:
      return "internal_toggle_maximize";
  }
  return "unknown";
}

std::optional<Invocation> read_invocation(std::string_view text) {
  auto body = json::parse(text);
  const json::Value* cmd = body ? body->find("cmd") : nullptr;
  if (!cmd || !cmd->is_string()) return std::nullopt;
  Invocation invocation{*cmd->as_string(), json::Object{}};
  if (const json::Value* given = body->find("args")) invocation.args = *given;
  return invocation;
}

json::Value answer_envelope(commands::Result result) {
  if (result) return json::Object{{"ok", true}, {"value", std::move(*result)}};
  return json::Object{{"ok", false}, {"error", std::move(result.error())}};
}

void Shell::invoke(std::string_view command, json::Value args, std::string_view window_label,
                   permissions::Origin origin, commands::Responder respond) {
  if (auto allowed = permissions::check(command, window_label, origin); !allowed) {
    respond(std::unexpected(std::move(allowed.error())));
    return;
  }
  if (!command.starts_with("plugin:")) {
    if (!commands::invoke_handler(context_, command, std::move(args), respond))
      respond(not_found(command));
    return;
  }
  App& app = context_.app;
  for (const auto& w : kWindowCommands)
    if (w.name == command) return respond(window_command(app, command, w.op, args, window_label));
  if (command == "plugin:notification|is_permission_granted")
    return respond(json::Value(app.notification_permission_granted()));
  if (command == "plugin:notification|notify") return notify(app, args, std::move(respond));
  respond(not_found(command));
}

}  // namespace tolvenar_desktop
