#include "native/native_app.hpp"

#include <memory>

#include <gio/gio.h>

#include "context/context.hpp"
#include "platform/engine_environment.hpp"

namespace tolvenar_desktop::native {
namespace {

using Outcome = std::expected<void, std::string>;

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The pointer's place on the screen, for a move begun without a pointer event of our own.
void pointer_position(GtkWindow* window, int& x, int& y) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gdk_device_get_position(pointer, nullptr, &x, &y);
}

// ---- Desktop notifications: the session's notification server, asked without waiting --------

struct NotifyCall {
  std::string title;
  std::string body;
  App::NotifyDone done;
};

void notified(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (!reply) return call->done(std::unexpected(take_error(error)));
  g_variant_unref(reply);
  call->done({});
}

void session_bus_found(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) return call->done(std::unexpected(take_error(error)));
  // Notify(app name, replaces id, icon, summary, body, actions, hints, expiry): a new
  // notification without actions, shown for as long as the server decides.
  GVariant* arguments =
      g_variant_new("(susssasa{sv}i)", std::string(context::PRODUCT_NAME).c_str(), 0U, "",
                    call->title.c_str(), call->body.c_str(), nullptr, nullptr, -1);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", arguments,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, notified,
                         call.release());
  g_object_unref(bus);
}

}  // namespace

void on_window_thread(std::function<void()> f) {
  // An idle source rather than g_main_context_invoke, which runs `f` on the calling thread
  // whenever that thread can acquire the context, as any thread can while the loop is not
  // running.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

NativeApp::NativeApp() : main_thread_(std::this_thread::get_id()) {}

bool NativeApp::on_window_thread_now() const {
  return std::this_thread::get_id() == main_thread_;
}

bool NativeApp::has_window(std::string_view label) {
  return label == context::MAIN_WINDOW.label && window_ != nullptr;
}

Outcome NativeApp::window(std::string_view label, WindowOp op) {
  if (!has_window(label)) return std::unexpected(std::string("window not found"));
  if (on_window_thread_now()) return window_op(op);
  // From the runtime: carried to the window's thread, not waited for. The callers there (the
  // raise of bring_to_front, the shortcut and the tray) ignore the outcome, and a runtime thread
  // that waited would wait as long as the window's thread is busy.
  on_window_thread([this, op] { (void)window_op(op); });
  return {};
}

Outcome NativeApp::window_op(WindowOp op) {
  GtkWindow* w = window_;
  switch (op) {
    case WindowOp::Show:
      gtk_widget_show(GTK_WIDGET(w));
      break;
    case WindowOp::Unminimize:
      gtk_window_deiconify(w);
      break;
    case WindowOp::SetFocus:
      gtk_window_present(w);
      break;
    case WindowOp::Hide:
      gtk_widget_hide(GTK_WIDGET(w));
      break;
    case WindowOp::Minimize:
      gtk_window_iconify(w);
      break;
    case WindowOp::ToggleMaximize:
    case WindowOp::InternalToggleMaximize:
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
      break;
    case WindowOp::Close:
      close_requested();
      break;
    case WindowOp::StartDragging: {
      int x = 0, y = 0;
      pointer_position(w, x, y);
      gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
      break;
    }
  }
  return {};
}

void NativeApp::close_requested() {
  if (tray_visible_ && tray_visible_()) {
    gtk_widget_hide(GTK_WIDGET(window_));
    return;
  }
  // Hidden without a tray icon, the window could never be brought back.
  exit(0);
}

Outcome NativeApp::open_url(const std::string& url) {
  // The browser gets the environment the desktop was given, not the web engine's switches.
  std::unique_ptr<GAppLaunchContext, decltype(&g_object_unref)> launch(g_app_launch_context_new(),
                                                                       g_object_unref);
  for (const auto& change : platform::engine_switch_changes()) {
    if (change.given)
      g_app_launch_context_setenv(launch.get(), change.name.c_str(), change.given->c_str());
    else
      g_app_launch_context_unsetenv(launch.get(), change.name.c_str());
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), launch.get(), &error))
    return std::unexpected(take_error(error));
  return {};
}

void NativeApp::notify(const std::string& title, const std::string& body, NotifyDone done) {
  // The bus's answers arrive on the thread that asked, in its loop: the window's.
  on_window_thread([title, body, done = std::move(done)]() mutable {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, session_bus_found,
              new NotifyCall{title, body, std::move(done)});
  });
}

void NativeApp::exit(int code) {
  exit_code_ = code;
  if (on_window_thread_now())
    gtk_main_quit();
  else
    on_window_thread([] { gtk_main_quit(); });
}

}  // namespace tolvenar_desktop::native
