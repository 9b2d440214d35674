#include "native/tray_indicator.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "context/icon.hpp"
#include "tray/tray.hpp"

namespace tolvenar_desktop::native {
namespace {

struct Choice {
  commands::Context* context;
  std::string_view id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* choice = static_cast<Choice*>(data);
  tray::on_menu_event(*choice->context, choice->id);
}

std::expected<std::filesystem::path, std::string> write_icon(const std::filesystem::path& dir) {
  const auto pixels = context::default_window_icon();
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, context::ICON_SIZE,
                               context::ICON_SIZE, context::ICON_SIZE * 4, nullptr, nullptr);
  const auto path = dir / "tolvenar-desktop-tray.png";
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(icon, path.c_str(), "png", &error, nullptr);
  g_object_unref(icon);
  if (!saved) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected("cannot write the tray icon: " + text);
  }
  return path;
}

bool status_notifier_host_registered() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1'000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_error_free(error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

bool system_tray_manager_running() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
}

}  // namespace

std::expected<void, std::string> build_tray(commands::Context& context,
                                            const std::filesystem::path& runtime_dir) {
  auto icon = write_icon(runtime_dir);
  if (!icon) return std::unexpected(icon.error());
  AppIndicator* indicator = app_indicator_new(std::string(tray::TRAY_ID).c_str(), icon->c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return std::unexpected(std::string("cannot create the tray icon"));
  app_indicator_set_title(indicator, std::string(tray::TOOLTIP).c_str());

  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : tray::MENU) {
    if (entry.id.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(entry.label).c_str());
    auto* choice = new Choice{&context, entry.id};
    g_signal_connect_data(
        item, "activate", G_CALLBACK(on_activate), choice,
        [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The indicator lives until the program ends; nothing keeps a handle to it.
  return {};
}

bool tray_icon_visible() {
  return status_notifier_host_registered() || system_tray_manager_running();
}

}  // namespace tolvenar_desktop::native
