#pragma once

// The web engine takes some of its switches only from the environment, and its auxiliary
// processes inherit the desktop's. The desktop sets them on itself before the engine starts; every
// program it starts on the user's behalf (the agent, the user's browser) gets the environment the
// desktop was given instead, so that a browser built on the same engine keeps its own defaults.

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvenar_desktop::platform {

struct EnvironmentChange {
  std::string name;
  // The value the desktop was given; none when the variable was not set.
  std::optional<std::string> given;
};

// Sets the engine's switches on this process. Call once, before any other thread starts.
void set_engine_switches();

// What set_engine_switches changed, to be undone for a program started for the user.
std::span<const EnvironmentChange> engine_switch_changes();

// This process's environment with those changes undone, as "NAME=value" entries.
std::vector<std::string> user_environment();

}  // namespace tolvenar_desktop::platform
