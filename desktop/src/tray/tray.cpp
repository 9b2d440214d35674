#include "tray/tray.hpp"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "commands/commands.hpp"
#include "ipc_client/ipc_client.hpp"
#include "tray/show_main_window.hpp"

namespace tolvenar_desktop::tray {

using tq_ipc::IpcRequest;

void send_tracking_request(commands::Context& context, IpcRequest request) {
  auto task = [request = std::move(request)]() -> asio::awaitable<void> {
    auto reply = co_await ipc_client::request(request);
    (void)reply;
  };
  asio::co_spawn(context.runtime.executor(), std::move(task), asio::detached);
}

void open_web_dashboard(commands::Context& context) {
  auto task = [&context]() -> asio::awaitable<void> {
    auto opened = co_await commands::open_dashboard_link(context);
    if (!opened) show_main_window(context.app);
  };
  asio::co_spawn(context.runtime.executor(), std::move(task), asio::detached);
}

void on_menu_event(commands::Context& context, std::string_view id) {
  if (id == "dashboard" || id == "settings") return show_main_window(context.app);
  if (id == "my_dashboard") return open_web_dashboard(context);
  if (id == "start_tracking") return send_tracking_request(context, IpcRequest::StartTracking{});
  if (id == "pause_tracking") return send_tracking_request(context, IpcRequest::PauseTracking{});
  if (id == "resume_tracking") return send_tracking_request(context, IpcRequest::ResumeTracking{});
  if (id == "stop_tracking") return send_tracking_request(context, IpcRequest::StopTracking{});
  if (id == "quit") context.app.exit(0);
}

}  // namespace tolvenar_desktop::tray
