#pragma once

// The global timer shortcut Ctrl+Alt+T: pressed anywhere, it stops the agent's timer when it
// runs and starts it otherwise, then brings the window to the front. The native program grabs
// the key (native/hotkey.cpp) and calls on_shortcut for each press.

#include <asio/awaitable.hpp>

#include "commands/command_table.hpp"

namespace tolvenar_desktop::shortcut {

// The grab's spelling of TIMER_SHORTCUT (commands::TIMER_SHORTCUT_LABEL is its label).
inline constexpr std::string_view TIMER_SHORTCUT_ACCELERATOR = "<Control><Alt>t";

// Starts toggle_timer as a task of its own for a press; a release does nothing.
void on_shortcut(commands::Context& context, bool pressed);

// Reads the timer's state from the agent's health report, sends StopTimer or StartTimer (no
// note), and raises the window after every outcome. Failures are one warning line each on
// standard error; nothing is shown in the window.
asio::awaitable<void> toggle_timer(App& app);

}  // namespace tolvenar_desktop::shortcut
