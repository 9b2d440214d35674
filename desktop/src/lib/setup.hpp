#pragma once

// The desktop's start-up hook, run once on the window's thread after the window exists and
// before any event is delivered: make sure the agent runs, build the tray (the only step whose
// failure ends start-up), then the global shortcut. The window system's parts are passed in as
// steps, so that the order and the lines can be checked without a display.

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "commands/command_table.hpp"

namespace tolvenar_desktop {

using StartupStep = std::function<std::expected<void, std::string>()>;

struct StartupSteps {
  StartupStep build_tray;
  StartupStep add_shortcut_facility;
  StartupStep register_shortcut;
};

// The window's thread waits this long at most for the agent check: an agent that accepts and
// never answers would otherwise keep the window from drawing for the probes' full bounds. The
// check goes on in the background; the page's polls find the agent when it answers.
inline constexpr std::chrono::milliseconds AGENT_CHECK_BOUND{6'000};

// The steps in order, with their standard-error lines; the error of build_tray, unchanged, is
// the only failure.
std::expected<void, std::string> setup(
    commands::Context& context, const StartupSteps& steps,
    std::chrono::milliseconds agent_check_bound = AGENT_CHECK_BOUND);

}  // namespace tolvenar_desktop
