#include "native/main_window.hpp"

#include <memory>
#include <string>

#include <asio/post.hpp>
#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "commands/web_address.hpp"
#include "context/assets.hpp"
#include "context/context.hpp"
#include "context/icon.hpp"
#include "tq_core/json/writer.hpp"

namespace tolvenar_desktop::native {
namespace {

namespace json = tq_core::json;

// How close to the window's side a press starts a resize instead of reaching the page.
constexpr int kResizeBorder = 6;

struct Window {
  Shell& shell;
  NativeApp& app;
  GtkWindow* window;
  WebKitWebView* view;
};

bool own_page(const char* uri) {
  return uri && std::string_view(uri).starts_with(std::string(APP_ORIGIN) + "/");
}

// ---- The page from the embedded assets -------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served =
      assets::serve(assets::embedded(), path ? path : "/", context::CONTENT_SECURITY_POLICY);
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = served->bytes.size();
  GBytes* bytes = g_bytes_new(served->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served->csp)
    soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- The page's command calls ----------------------------------------------------------------

// One call's answer on its way back to the page. The window's thread returns it and lets go of
// WebKit's objects there; a call never answered (the program ends first) lets go of them when its
// last owner goes, so nothing of it is left behind.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::string envelope;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), js(c) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { release(); }

  void release() {
    if (reply) webkit_script_message_reply_unref(reply);
    if (js) g_object_unref(js);
    reply = nullptr;
    js = nullptr;
  }
};

void deliver_reply(PendingReply& pending) {
  JSCValue* value = jsc_value_new_from_json(pending.js, pending.envelope.c_str());
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
  pending.release();
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto pending =
      std::make_shared<PendingReply>(webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
  // Answered on the window's thread, whichever thread the command ends on.
  auto respond = [pending](commands::Result result) {
    pending->envelope = json::to_text(answer_envelope(std::move(result)));
    on_window_thread([pending] { deliver_reply(*pending); });
  };
  char* text = jsc_value_to_json(message, 0);
  auto invocation = read_invocation(text ? text : "");
  g_free(text);
  if (!invocation) {
    respond(std::unexpected(std::string(R"(expected {"cmd": <name>, "args": {...}})")));
    return TRUE;
  }
  // Only the embedded page is local content; the main frame never leaves it (on_decide_policy),
  // so a call made while anything else shows is refused like one from another origin.
  const auto origin = own_page(webkit_web_view_get_uri(w->view)) ? permissions::Origin::Local
                                                                 : permissions::Origin::Remote;
  w->shell.invoke(invocation->command, std::move(invocation->args), context::MAIN_WINDOW.label,
                  origin, std::move(respond));
  return TRUE;
}

// ---- Navigation: the main frame stays on the application's origin ----------------------------

// The browser is started from the runtime's blocking pool: the system may take its time, and the
// window's thread must not wait for it.
void hand_to_browser(Window& w, const char* uri) {
  if (!uri || !commands::check_web_address(uri)) return;
  asio::post(w.shell.context().runtime.blocking_executor(),
             [&app = w.app, url = std::string(uri)] { (void)app.open_url(url); });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Any other address, a new window and a dropped file included: not in this window. Web
  // addresses go to the browser, everything else nowhere.
  webkit_policy_decision_ignore(decision);
  hand_to_browser(*w, uri);
  return TRUE;
}

// The engine asks before a page may show notifications: granted to the application's own page,
// and every other request of any page refused (the engine's default, said here).
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && own_page(webkit_web_view_get_uri(view)))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// ---- Window chrome: close, edge resizing ------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Window*>(data)->app.close_requested();
  return TRUE;
}

// The side or corner under a press at (x, y) of a window of that size, if any.
bool edge_at(int x, int y, int width, int height, GdkWindowEdge& edge) {
  const bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
  const bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
  if (top && left)
    edge = GDK_WINDOW_EDGE_NORTH_WEST;
  else if (top && right)
    edge = GDK_WINDOW_EDGE_NORTH_EAST;
  else if (bottom && left)
    edge = GDK_WINDOW_EDGE_SOUTH_WEST;
  else if (bottom && right)
    edge = GDK_WINDOW_EDGE_SOUTH_EAST;
  else if (top)
    edge = GDK_WINDOW_EDGE_NORTH;
  else if (bottom)
    edge = GDK_WINDOW_EDGE_SOUTH;
  else if (left)
    edge = GDK_WINDOW_EDGE_WEST;
  else if (right)
    edge = GDK_WINDOW_EDGE_EAST;
  else
    return false;
  return true;
}

gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event->type != GDK_BUTTON_PRESS || event->button != 1 || gtk_window_is_maximized(w->window))
    return FALSE;
  GdkWindowEdge edge;
  if (!edge_at(static_cast<int>(event->x), static_cast<int>(event->y),
               gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget),
               edge))
    return FALSE;
  gtk_window_begin_resize_drag(w->window, edge, 1, static_cast<int>(event->x_root),
                               static_cast<int>(event->y_root), event->time);
  return TRUE;
}

// ---- Building --------------------------------------------------------------------------------

WebKitWebContext* make_web_context() {
  // The page's storage (the theme) lives with the user's data, its cache with the user's cache.
  const std::string id(context::IDENTIFIER);
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), "webview", nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), "webview", nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One small page from memory: no page or resource caches worth their memory.
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(APP_SCHEME);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return web;
}

GdkPixbuf* icon_pixbuf() {
  const auto pixels = context::default_window_icon();
  GBytes* bytes = g_bytes_new_static(pixels.data(), pixels.size());
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, context::ICON_SIZE,
                                context::ICON_SIZE, context::ICON_SIZE * 4);
  g_bytes_unref(bytes);
  return icon;
}

}  // namespace

GtkWindow* create_main_window(Shell& shell, NativeApp& app) {
  const auto& spec = context::MAIN_WINDOW;
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, std::string(spec.title).c_str());
  gtk_window_set_decorated(window, spec.decorations);
  gtk_window_set_resizable(window, spec.resizable);
  gtk_window_set_default_size(window, spec.inner_size.width, spec.inner_size.height);
  GdkGeometry hints{};
  hints.min_width = spec.min_inner_size.width;
  hints.min_height = spec.min_inner_size.height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  GdkPixbuf* icon = icon_pixbuf();
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);

  WebKitWebContext* web = make_web_context();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "invoke",
                                                                         nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  auto* w = new Window{shell, app, window, view};
  g_object_set_data_full(G_OBJECT(window), "tq-window", w,
                         [](gpointer data) { delete static_cast<Window*>(data); });
  g_signal_connect(content, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), w);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), w);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), w);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), w);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  app.set_window(window);
  webkit_web_view_load_uri(view, (std::string(APP_ORIGIN) + "/" + std::string(spec.url)).c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_present(window);
  return window;
}

}  // namespace tolvenar_desktop::native
