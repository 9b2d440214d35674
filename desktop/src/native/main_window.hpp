#pragma once

// The window "main": undecorated, of the context's size and minimum size, centred, moved and
// resized by hand (the page's drag region, the window's edges), showing the embedded page from
// the application's own scheme with its security policy. The page's command calls arrive on the
// script message channel "invoke" and are answered with the envelope of lib/shell.hpp.

#include <gtk/gtk.h>

#include "lib/shell.hpp"
#include "native/native_app.hpp"

namespace tolvenar_desktop::native {

// The page's origin: the scheme is registered secure and CORS-enabled.
inline constexpr std::string_view APP_SCHEME = "tolvenar";
inline constexpr std::string_view APP_ORIGIN = "tolvenar://app";

// Creates, shows and loads the window; `shell` and `app` must outlive it.
GtkWindow* create_main_window(Shell& shell, NativeApp& app);

}  // namespace tolvenar_desktop::native
