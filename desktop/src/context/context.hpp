#pragma once

// The application context: what the shell carries compiled in about itself. Its one window, the
// page's security policy and the identity; the embedded web UI is context/assets.hpp, the
// window's command grants context/permissions.hpp.

#include <string_view>

namespace tolvenar_desktop::context {

inline constexpr std::string_view PRODUCT_NAME = "Tolvenar Orlune";
inline constexpr std::string_view VERSION = "0.1.0";
inline constexpr std::string_view IDENTIFIER = "com.tolvenar.orlune.desktop";
inline constexpr std::string_view PACKAGE_NAME = "tolvenar-desktop";
inline constexpr std::string_view AUTHORS = "Tolvenar Engineering";
inline constexpr std::string_view DESCRIPTION =
    "The Tolvenar Orlune desktop shell: dashboard, settings, and system tray, talking to "
    "tolvenar-agentd over tq-ipc.";

struct Size {
  int width;
  int height;
};

// The one window. The system draws no title bar or frame: the page draws its own.
struct Window {
  std::string_view label;
  std::string_view title;
  std::string_view url;  // the embedded page
  Size inner_size;
  Size min_inner_size;
  bool resizable, maximizable, minimizable, closable;
  bool decorations;
  bool shadow;
  bool visible;
  bool focused;
  bool centered;
};

inline constexpr Window MAIN_WINDOW{
    .label = "main",
    .title = "Tolvenar Orlune",
    .url = "index.html",
    .inner_size = {440, 760},
    .min_inner_size = {380, 560},
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .decorations = false,
    .shadow = true,
    .visible = true,
    .focused = true,
    .centered = true,
};

// The page may load everything only from its own origin, use inline styles, and connect only to
// its own origin: the shell's commands are its one way out. Served pages get script-src with the
// module's hash added (assets::page_policy).
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'";

}  // namespace tolvenar_desktop::context
