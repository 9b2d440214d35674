#pragma once

// The commands behind the table (command_table.hpp): each decodes its arguments from the page's
// object, does its one exchange with the agent (or with the application), and yields the value
// the page receives or the failure text.

#include <asio/awaitable.hpp>

#include "commands/command_table.hpp"
#include "tq_ipc/messages.hpp"

namespace tolvenar_desktop::commands {

using Args = tq_core::json::Value;

// Forwarders: one request to the agent, its one expected reply.
// The commands without arguments that only acknowledge: one request of kind `Kind`, reply Ack.
template <typename Kind>
asio::awaitable<Result> acknowledge(Context&, Args);
asio::awaitable<Result> ping(Context&, Args);
asio::awaitable<Result> get_health(Context&, Args);
asio::awaitable<Result> login(Context&, Args);
asio::awaitable<Result> start_timer(Context&, Args);
asio::awaitable<Result> who_am_i(Context&, Args);
asio::awaitable<Result> list_projects(Context&, Args);
asio::awaitable<Result> set_active_project(Context&, Args);
asio::awaitable<Result> get_active_project(Context&, Args);
asio::awaitable<Result> resolve_idle_time(Context&, Args);

// Sign-in, server settings and the browser.
asio::awaitable<Result> get_odoo_config(Context&, Args);
asio::awaitable<Result> set_odoo_config(Context&, Args);
asio::awaitable<Result> start_device_link(Context&, Args);
asio::awaitable<Result> get_device_link_status(Context&, Args);
asio::awaitable<Result> open_dashboard(Context&, Args);

// Asks the agent for the web dashboard's address and opens it in the browser; the tray's
// "My Dashboard (web)" uses it too.
asio::awaitable<std::expected<void, std::string>> open_dashboard_link(Context& context);

}  // namespace tolvenar_desktop::commands
