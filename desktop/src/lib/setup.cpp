#include "lib/setup.hpp"

#include <cstdio>
#include <future>
#include <memory>

#include <asio/co_spawn.hpp>

namespace tolvenar_desktop {
namespace {

void line(const std::string& text) {
  std::fprintf(stderr, "[tolvenar] %s\n", text.c_str());
}

// Runs the launcher's check on the runtime and waits for it, at most `bound`.
bool agent_checked_within(commands::Context& context, std::chrono::milliseconds bound) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::co_spawn(context.runtime.executor(), context.launcher.ensure_running(),
                 [done](std::exception_ptr) { done->set_value(); });
  return finished.wait_for(bound) == std::future_status::ready;
}

}  // namespace

std::expected<void, std::string> setup(commands::Context& context, const StartupSteps& steps,
                                       std::chrono::milliseconds agent_check_bound) {
  if (!agent_checked_within(context, agent_check_bound))
    line("warning: the agent did not answer within " +
         std::to_string(agent_check_bound.count() / 1000) +
         " s; the window opens without waiting for it");
  if (auto tray = steps.build_tray(); !tray) return tray;
  const std::string label(commands::TIMER_SHORTCUT_LABEL);
  if (auto facility = steps.add_shortcut_facility(); !facility) {
    line("warning: global shortcut plugin unavailable: " + facility.error());
    return {};
  }
  if (auto registered = steps.register_shortcut(); registered)
    line("global shortcut " + label + " registered");
  else
    line("warning: could not register the global shortcut " + label + ": " + registered.error() +
         ". The app works normally; the hotkey simply will not fire.");
  return {};
}

}  // namespace tolvenar_desktop
