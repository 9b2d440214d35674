#include "shortcut/shortcut.hpp"

#include <cstdio>
#include <expected>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "commands/exchange.hpp"
#include "tray/show_main_window.hpp"

namespace tolvenar_desktop::shortcut {
namespace {

using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

void warn(std::string_view what, const std::string& why) {
  std::fprintf(stderr, "[tolvenar] warning: %.*s%s\n", static_cast<int>(what.size()), what.data(),
               why.c_str());
}

// Running only when the page's value at timer.state.status is the text "running".
asio::awaitable<std::expected<bool, std::string>> timer_is_running() {
  auto report = co_await commands::ask<IpcResponse::Health>(IpcRequest::GetHealth{},
                                                            "unexpected response to get_health: ");
  if (!report) co_return std::unexpected(std::move(report.error()));
  const tq_core::json::Value value = report->to_json_value();
  const tq_core::json::Value* status = value.find("timer");
  if (status) status = status->find("state");
  if (status) status = status->find("status");
  const std::string* text = status ? status->as_string() : nullptr;
  co_return text&&* text == "running";
}

}  // namespace

asio::awaitable<void> toggle_timer(App& app) {
  auto running = co_await timer_is_running();
  if (!running) {
    warn("hotkey could not read timer state: ", running.error());
  } else {
    IpcRequest request = *running ? IpcRequest(IpcRequest::StopTimer{})
                                  : IpcRequest(IpcRequest::StartTimer{.note = std::nullopt});
    auto ack = co_await commands::ask<IpcResponse::Ack>(std::move(request),
                                                        "unexpected response from agent: ");
    if (!ack) warn("hotkey could not toggle the timer: ", ack.error());
  }
  tray::show_main_window(app);
}

void on_shortcut(commands::Context& context, bool pressed) {
  if (!pressed) return;
  asio::co_spawn(context.runtime.executor(), toggle_timer(context.app), asio::detached);
}

}  // namespace tolvenar_desktop::shortcut
