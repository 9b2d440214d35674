// The floor the desktop's processor time is held against: a bare GTK + WebKitGTK window of the
// desktop's size, with the desktop's engine switches and web-view settings, showing a page whose
// only work is a clock redrawn once a second. bench/desktop_cpu.mjs runs it beside the desktop.
//
//   bench_bare_webview [x y]      (the window's place on the display; default 0 0)
//
// It ends on SIGINT or SIGTERM.

#include <cstdlib>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "context/context.hpp"
#include "platform/engine_environment.hpp"

namespace {

// A second-granular clock in the desktop's type, nothing else that moves.
constexpr char kPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
  html, body { height: 100%; margin: 0; background: #0b0f12; color: #e8ecea;
               font-family: system-ui, sans-serif; }
  body { display: flex; align-items: center; justify-content: center; }
  #clock { font-family: ui-monospace, monospace; font-size: 64px; font-variant-numeric: tabular-nums; }
</style></head><body><p id="clock"></p><script>
  const clock = document.getElementById('clock');
  const two = (n) => String(n).padStart(2, '0');
  const draw = () => {
    const now = new Date();
    clock.textContent = `${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())}`;
  };
  draw();
  setInterval(draw, 1000);
</script></body></html>)";

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  // The desktop's own switches, set the same way before GTK and WebKit start any thread.
  tolvenar_desktop::platform::set_engine_switches();
  gtk_init(&argc, &argv);
  const int x = argc >= 3 ? std::atoi(argv[1]) : 0;
  const int y = argc >= 3 ? std::atoi(argv[2]) : 0;

  const auto& spec = tolvenar_desktop::context::MAIN_WINDOW;
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, "bare web view");
  gtk_window_set_decorated(window, spec.decorations);
  gtk_window_set_default_size(window, spec.inner_size.width, spec.inner_size.height);
  gtk_window_move(window, x, y);

  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, nullptr));
  g_object_unref(web);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, kPage, "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  g_unix_signal_add(SIGTERM, quit, nullptr);
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_main();
  return 0;
}
