#pragma once

#include "lib/app.hpp"

namespace tolvenar_desktop::tray {

// Shows, un-minimises and focuses the window "main", in that order; each step's failure is
// ignored and the next is still taken. Without a window "main" nothing happens.
void show_main_window(App& app);

}  // namespace tolvenar_desktop::tray
