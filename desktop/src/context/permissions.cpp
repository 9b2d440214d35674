#include "context/permissions.hpp"

#include <array>

#include "context/context.hpp"

namespace tolvenar_desktop::permissions {
namespace {

constexpr std::string_view kPrefix = "plugin:";

// clang-format off
constexpr Grant kGrants[] = {
    {"app", "bundle_type", "core:app:default"},
    {"app", "framework_version", "core:app:default"},
    {"app", "identifier", "core:app:default"},
    {"app", "name", "core:app:default"},
    {"app", "register_listener", "core:app:default"},
    {"app", "remove_listener", "core:app:default"},
    {"app", "supports_multiple_windows", "core:app:default"},
    {"app", "version", "core:app:default"},
    {"event", "emit", "core:event:default"},
    {"event", "emit_to", "core:event:default"},
    {"event", "listen", "core:event:default"},
    {"event", "unlisten", "core:event:default"},
    {"image", "from_bytes", "core:image:default"},
    {"image", "from_path", "core:image:default"},
    {"image", "new", "core:image:default"},
    {"image", "rgba", "core:image:default"},
    {"image", "size", "core:image:default"},
    {"menu", "append", "core:menu:default"},
    {"menu", "create_default", "core:menu:default"},
    {"menu", "get", "core:menu:default"},
    {"menu", "insert", "core:menu:default"},
    {"menu", "is_checked", "core:menu:default"},
    {"menu", "is_enabled", "core:menu:default"},
    {"menu", "items", "core:menu:default"},
    {"menu", "new", "core:menu:default"},
    {"menu", "popup", "core:menu:default"},
    {"menu", "prepend", "core:menu:default"},
    {"menu", "remove", "core:menu:default"},
    {"menu", "remove_at", "core:menu:default"},
    {"menu", "set_accelerator", "core:menu:default"},
    {"menu", "set_as_app_menu", "core:menu:default"},
    {"menu", "set_as_help_menu_for_nsapp", "core:menu:default"},
    {"menu", "set_as_window_menu", "core:menu:default"},
    {"menu", "set_as_windows_menu_for_nsapp", "core:menu:default"},
    {"menu", "set_checked", "core:menu:default"},
    {"menu", "set_enabled", "core:menu:default"},
    {"menu", "set_icon", "core:menu:default"},
    {"menu", "set_text", "core:menu:default"},
    {"menu", "text", "core:menu:default"},
    {"notification", "batch", "notification:default"},
    {"notification", "cancel", "notification:default"},
    {"notification", "check_permissions", "notification:default"},
    {"notification", "create_channel", "notification:default"},
    {"notification", "delete_channel", "notification:default"},
    {"notification", "get_active", "notification:default"},
    {"notification", "get_pending", "notification:default"},
    {"notification", "is_permission_granted", "notification:default"},
    {"notification", "list_channels", "notification:default"},
    {"notification", "notify", "notification:default"},
    {"notification", "permission_state", "notification:default"},
    {"notification", "register_action_types", "notification:default"},
    {"notification", "register_listener", "notification:default"},
    {"notification", "remove_active", "notification:default"},
    {"notification", "request_permission", "notification:default"},
    {"notification", "show", "notification:default"},
    {"path", "basename", "core:path:default"},
    {"path", "dirname", "core:path:default"},
    {"path", "extname", "core:path:default"},
    {"path", "is_absolute", "core:path:default"},
    {"path", "join", "core:path:default"},
    {"path", "normalize", "core:path:default"},
    {"path", "resolve", "core:path:default"},
    {"path", "resolve_directory", "core:path:default"},
    {"resources", "close", "core:resources:default"},
    {"tray", "get_by_id", "core:tray:default"},
    {"tray", "new", "core:tray:default"},
    {"tray", "remove_by_id", "core:tray:default"},
    {"tray", "set_icon", "core:tray:default"},
    {"tray", "set_icon_as_template", "core:tray:default"},
    {"tray", "set_icon_with_as_template", "core:tray:default"},
    {"tray", "set_menu", "core:tray:default"},
    {"tray", "set_show_menu_on_left_click", "core:tray:default"},
    {"tray", "set_temp_dir_path", "core:tray:default"},
    {"tray", "set_title", "core:tray:default"},
    {"tray", "set_tooltip", "core:tray:default"},
    {"tray", "set_visible", "core:tray:default"},
    {"webview", "get_all_webviews", "core:webview:default"},
    {"webview", "internal_toggle_devtools", "core:webview:default"},
    {"webview", "webview_position", "core:webview:default"},
    {"webview", "webview_size", "core:webview:default"},
    {"window", "activity_name", "core:window:default"},
    {"window", "available_monitors", "core:window:default"},
    {"window", "current_monitor", "core:window:default"},
    {"window", "cursor_position", "core:window:default"},
    {"window", "get_all_windows", "core:window:default"},
    {"window", "inner_position", "core:window:default"},
    {"window", "inner_size", "core:window:default"},
    {"window", "internal_toggle_maximize", "core:window:default"},
    {"window", "is_always_on_top", "core:window:default"},
    {"window", "is_closable", "core:window:default"},
    {"window", "is_decorated", "core:window:default"},
    {"window", "is_enabled", "core:window:default"},
    {"window", "is_focused", "core:window:default"},
    {"window", "is_fullscreen", "core:window:default"},
    {"window", "is_maximizable", "core:window:default"},
    {"window", "is_maximized", "core:window:default"},
    {"window", "is_minimizable", "core:window:default"},
    {"window", "is_minimized", "core:window:default"},
    {"window", "is_resizable", "core:window:default"},
    {"window", "is_visible", "core:window:default"},
    {"window", "monitor_from_point", "core:window:default"},
    {"window", "outer_position", "core:window:default"},
    {"window", "outer_size", "core:window:default"},
    {"window", "primary_monitor", "core:window:default"},
    {"window", "scale_factor", "core:window:default"},
    {"window", "scene_identifier", "core:window:default"},
    {"window", "theme", "core:window:default"},
    {"window", "title", "core:window:default"},
    {"window", "close", "core:window:allow-close"},
    {"window", "minimize", "core:window:allow-minimize"},
    {"window", "start_dragging", "core:window:allow-start-dragging"},
    {"window", "toggle_maximize", "core:window:allow-toggle-maximize"},
};
// clang-format on
static_assert(std::size(kGrants) == 112);

std::unexpected<std::string> not_allowed(std::string_view command) {
  return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace

std::span<const Grant> window_grants() {
  return kGrants;
}

std::expected<void, std::string> check(std::string_view command, std::string_view window_label,
                                       Origin origin) {
  if (!command.starts_with(kPrefix)) {
    // The shell's own commands have no manifest: local content needs no grant for them, and
    // any other origin has none.
    if (origin == Origin::Local) return {};
    return not_allowed(command);
  }
  const std::string_view rest = command.substr(kPrefix.size());
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return not_allowed(command);
  const std::string_view facility = rest.substr(0, bar);
  const std::string_view name = rest.substr(bar + 1);
  if (origin != Origin::Local || window_label != context::MAIN_WINDOW.label)
    return not_allowed(command);
  for (const auto& g : kGrants)
    if (g.facility == facility && g.command == name) return {};
  return not_allowed(command);
}

}  // namespace tolvenar_desktop::permissions
