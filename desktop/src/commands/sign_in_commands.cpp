// The server-settings, sign-in and web-dashboard commands. An address from the agent is opened
// only after its reply has been read, and only when it is a plain web address.

#include <utility>

#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "commands/exchange.hpp"
#include "commands/web_address.hpp"
#include "tq_core/async/blocking.hpp"

namespace tolvenar_desktop::commands {
namespace {

namespace json = tq_core::json;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

// The system's opener may take its time: it runs on the blocking pool, never on a worker that
// other commands share.
asio::awaitable<std::expected<void, std::string>> open_web_address(Context& context,
                                                                   const std::string& url) {
  if (auto checked = check_web_address(url); !checked) co_return checked;
  auto open = [&app = context.app, url] { return app.open_url(url); };
  co_return co_await tq_core::async::run_blocking(context.runtime.blocking_executor(),
                                                  std::move(open));
}

}  // namespace

asio::awaitable<Result> get_odoo_config(Context&, Args) {
  auto config = co_await ask<IpcResponse::OdooConfig>(IpcRequest::GetOdooConfig{},
                                                      "unexpected response to get_odoo_config: ");
  if (!config) co_return std::unexpected(std::move(config.error()));
  const auto text = [](std::optional<std::string>& v) {
    return v ? json::Value(std::move(*v)) : json::Value();
  };
  co_return json::Object{{"api_key", text(config->api_key)}, {"base_url", text(config->base_url)}};
}

asio::awaitable<Result> set_odoo_config(Context&, Args args) {
  auto base_url = required_arg<std::string>(args, "set_odoo_config", "baseUrl");
  if (!base_url) co_return std::unexpected(std::move(base_url.error()));
  auto api_key = required_arg<std::string>(args, "set_odoo_config", "apiKey");
  if (!api_key) co_return std::unexpected(std::move(api_key.error()));
  // Named before it is awaited: g++ 12 destroys an aggregate temporary of a co_await twice.
  IpcRequest request = IpcRequest::SetOdooConfig{std::move(*base_url), std::move(*api_key)};
  auto acked =
      co_await ask<IpcResponse::Ack>(std::move(request), "unexpected response from agent: ");
  if (!acked) co_return std::unexpected(std::move(acked.error()));
  co_return json::Value();
}

asio::awaitable<Result> start_device_link(Context& context, Args) {
  auto started = co_await ask<IpcResponse::DeviceLinkStarted>(
      IpcRequest::StartDeviceLink{}, "unexpected response to start_device_link: ");
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto opened = co_await open_web_address(context, started->auth_url);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return json::Value();
}

asio::awaitable<Result> get_device_link_status(Context&, Args) {
  auto status = co_await ask<IpcResponse::DeviceLinkStatus>(
      IpcRequest::GetDeviceLinkStatus{}, "unexpected response to get_device_link_status: ");
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return status->status.to_json_value();
}

asio::awaitable<std::expected<void, std::string>> open_dashboard_link(Context& context) {
  auto link = co_await ask<IpcResponse::DashboardLink>(
      IpcRequest::GetDashboardLink{}, "unexpected response to get_dashboard_link: ");
  if (!link) co_return std::unexpected(std::move(link.error()));
  co_return co_await open_web_address(context, link->url);
}

asio::awaitable<Result> open_dashboard(Context& context, Args) {
  auto opened = co_await open_dashboard_link(context);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return json::Value();
}

}  // namespace tolvenar_desktop::commands
