#include "platform/engine_environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

namespace tolvenar_desktop::platform {
namespace {

struct Switch {
  const char* name;
  const char* value;
};

// Measured on the dashboard (docs/performance.md): JavaScriptCore's just-in-time compilers off
// (the page is small and mostly waits on the agent) keeps the web process about 7 MB and half its
// threads fewer; the window draws without hardware acceleration, so GTK's GL and the engine's
// DMA-BUF hand-over of frames only cost the window's process memory (about 2.5 MB written, 6 MB
// resident), and the frames come as shared memory instead.
constexpr Switch kSwitches[] = {
    {"JSC_useJIT", "0"},
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
};

std::vector<EnvironmentChange>& changes() {
  static std::vector<EnvironmentChange> list;
  return list;
}

}  // namespace

void set_engine_switches() {
  auto& list = changes();
  if (!list.empty()) return;
  for (const auto& [name, value] : kSwitches) {
    const char* given = std::getenv(name);
    list.push_back({name, given ? std::optional<std::string>(given) : std::nullopt});
    ::setenv(name, value, 1);
  }
}

std::span<const EnvironmentChange> engine_switch_changes() {
  return changes();
}

std::vector<std::string> user_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool changed = std::ranges::any_of(
        changes(), [&](const EnvironmentChange& change) { return change.name == name; });
    if (!changed) entries.emplace_back(text);
  }
  for (const auto& change : changes())
    if (change.given) entries.push_back(change.name + "=" + *change.given);
  return entries;
}

}  // namespace tolvenar_desktop::platform
