#pragma once

// The tray's fixed menu and what its choices do. The native program draws the icon and the menu
// (native/tray_indicator.cpp) and hands every choice to on_menu_event. The tracking items and
// "My Dashboard (web)" go straight to the agent; their outcome is never shown: the web UI sees
// the effect at its next health poll.

#include <array>
#include <string_view>

#include "commands/command_table.hpp"
#include "tq_ipc/messages.hpp"

namespace tolvenar_desktop::tray {

inline constexpr std::string_view TRAY_ID = "main-tray";
inline constexpr std::string_view TOOLTIP = "Tolvenar Orlune";

// An entry without an identifier is a separator.
struct MenuEntry {
  std::string_view id;
  std::string_view label;
};

inline constexpr std::array<MenuEntry, 10> MENU{{
    {"dashboard", "Dashboard"},
    {"my_dashboard", "My Dashboard (web)"},
    {"settings", "Settings"},
    {"", ""},
    {"start_tracking", "Start Tracking"},
    {"pause_tracking", "Pause Tracking"},
    {"resume_tracking", "Resume Tracking"},
    {"stop_tracking", "Stop Tracking"},
    {"", ""},
    {"quit", "Exit"},
}};

// One choice, by exact identifier; an identifier not in the menu does nothing. Returns at once:
// the agent's requests run as tasks of their own that nobody waits for.
void on_menu_event(commands::Context& context, std::string_view id);

// Sends one request (with the client's one retry) and drops whatever comes back.
void send_tracking_request(commands::Context& context, tq_ipc::IpcRequest request);

// Opens the web dashboard in the browser; when that fails, raises the window instead.
void open_web_dashboard(commands::Context& context);

}  // namespace tolvenar_desktop::tray
