#include "commands/command_table.hpp"

#include <array>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>

#include "commands/commands.hpp"
#include "tray/show_main_window.hpp"

namespace tolvenar_desktop::commands {
namespace {

namespace json = tq_core::json;

using Command = asio::awaitable<Result> (*)(Context&, Args);
using R = tq_ipc::IpcRequest;

asio::awaitable<Result> bring_to_front(Context& context, Args) {
  tray::show_main_window(context.app);
  co_return json::Value();
}

asio::awaitable<Result> restart_agent(Context& context, Args) {
  auto restarted = co_await context.launcher.restart();
  if (!restarted) co_return std::unexpected(std::move(restarted.error()));
  co_return json::Value();
}

struct Entry {
  std::string_view name;
  Command run;  // null: answered at once
};

// clang-format off
constexpr std::array<Entry, 26> kTable = {{
    {"ping", ping},
    {"get_health", get_health},
    {"login", login},
    {"logout", acknowledge<R::Logout>},
    {"start_timer", start_timer},
    {"pause_timer", acknowledge<R::PauseTimer>},
    {"resume_timer", acknowledge<R::ResumeTimer>},
    {"stop_timer", acknowledge<R::StopTimer>},
    {"start_tracking", acknowledge<R::StartTracking>},
    {"pause_tracking", acknowledge<R::PauseTracking>},
    {"resume_tracking", acknowledge<R::ResumeTracking>},
    {"stop_tracking", acknowledge<R::StopTracking>},
    {"trigger_sync", acknowledge<R::TriggerSync>},
    {"who_am_i", who_am_i},
    {"list_projects", list_projects},
    {"set_active_project", set_active_project},
    {"get_active_project", get_active_project},
    {"resolve_idle_time", resolve_idle_time},
    {"get_odoo_config", get_odoo_config},
    {"set_odoo_config", set_odoo_config},
    {"start_device_link", start_device_link},
    {"get_device_link_status", get_device_link_status},
    {"open_dashboard", open_dashboard},
    {"bring_to_front", bring_to_front},
    {"restart_agent", restart_agent},
    {"toggle_timer_shortcut_label", nullptr},
}};
// clang-format on

constexpr auto kNames = [] {
  std::array<std::string_view, kTable.size()> names{};
  for (std::size_t i = 0; i < kTable.size(); ++i) names[i] = kTable[i].name;
  return names;
}();

}  // namespace

std::span<const std::string_view> command_names() {
  return kNames;
}

bool invoke_handler(Context& context, std::string_view name, json::Value args, Responder respond) {
  const Entry* entry = nullptr;
  for (const auto& e : kTable)
    if (e.name == name) entry = &e;
  if (!entry) return false;
  if (!entry->run) {
    respond(json::Value(std::string(TIMER_SHORTCUT_LABEL)));
    return true;
  }
  // The task owns its arguments and its responder; nothing waits for it or cancels it. Each runs
  // on a strand of its own among the runtime's workers, so that a command that takes its time
  // holds up no other.
  auto task = [&context, run = entry->run, args = std::move(args)]() mutable {
    return run(context, std::move(args));
  };
  asio::co_spawn(context.runtime.executor(), std::move(task),
                 [respond = std::move(respond)](std::exception_ptr failure, Result result) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       respond(std::unexpected(std::string("the command failed: ") + e.what()));
                     } catch (...) {
                       respond(std::unexpected(std::string("the command failed")));
                     }
                     return;
                   }
                   respond(std::move(result));
                 });
  return true;
}

}  // namespace tolvenar_desktop::commands
