#pragma once

// Ctrl+Alt+T grabbed on the X display (keybinder; Wayland has no global grabs), acting on key
// press only.

#include <expected>
#include <string>

#include "commands/command_table.hpp"

namespace tolvenar_desktop::native {

// The facility: needs an X display.
std::expected<void, std::string> add_hotkey_facility();
// The grab; fails when another client holds the key.
std::expected<void, std::string> register_timer_hotkey(commands::Context& context);

}  // namespace tolvenar_desktop::native
