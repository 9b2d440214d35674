#include "native/hotkey.hpp"

#include <string_view>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>

#include "shortcut/shortcut.hpp"

namespace tolvenar_desktop::native {
namespace {

void on_key(const char*, void* data) {
  shortcut::on_shortcut(*static_cast<commands::Context*>(data), true);
}

// keybinder reports a failed grab with a warning of its own; our one line says it instead.
void quiet_grab_warnings(const gchar* domain, GLogLevelFlags level, const gchar* message,
                         gpointer) {
  if (message && std::string_view(message).starts_with("Binding")) return;
  g_log_default_handler(domain, level, message, nullptr);
}

}  // namespace

std::expected<void, std::string> add_hotkey_facility() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return std::unexpected(std::string("global key grabs need an X11 display"));
  keybinder_init();
  return {};
}

std::expected<void, std::string> register_timer_hotkey(commands::Context& context) {
  const std::string accelerator(shortcut::TIMER_SHORTCUT_ACCELERATOR);
  GLogFunc previous = g_log_set_default_handler(quiet_grab_warnings, nullptr);
  const bool bound = keybinder_bind(accelerator.c_str(), on_key, &context);
  g_log_set_default_handler(previous, nullptr);
  if (!bound) return std::unexpected(std::string("the key is grabbed by another program"));
  return {};
}

}  // namespace tolvenar_desktop::native
