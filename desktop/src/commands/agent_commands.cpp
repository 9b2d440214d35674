// The commands that forward one request to the agent and turn its one reply into the page's
// value (commands/exchange.hpp says how other replies fail them).

#include <utility>

#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "commands/exchange.hpp"

namespace tolvenar_desktop::commands {
namespace {

namespace json = tq_core::json;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

// The twelve commands that only acknowledge share one text for an unexpected reply.
asio::awaitable<Result> acknowledged(IpcRequest request) {
  auto ack = co_await ask<IpcResponse::Ack>(std::move(request), "unexpected response from agent: ");
  if (!ack) co_return std::unexpected(std::move(ack.error()));
  co_return json::Value();
}

}  // namespace

template <typename Kind>
asio::awaitable<Result> acknowledge(Context&, Args) {
  auto result = co_await acknowledged(Kind{});
  co_return result;
}

template asio::awaitable<Result> acknowledge<IpcRequest::Logout>(Context&, Args);
template asio::awaitable<Result> acknowledge<IpcRequest::PauseTimer>(Context&, Args);
template asio::awaitable<Result> acknowledge<IpcRequest::ResumeTimer>(Context&, Args);
template asio::awaitable<Result> acknowledge<IpcRequest::StopTimer>(Context&, Args);
template asio::awaitable<Result> acknowledge<IpcRequest::StartTracking>(Context&, Args);
template asio::awaitable<Result> acknowledge<IpcRequest::PauseTracking>(Context&, Args);
template asio::awaitable<Result> acknowledge<IpcRequest::ResumeTracking>(Context&, Args);
template asio::awaitable<Result> acknowledge<IpcRequest::StopTracking>(Context&, Args);
template asio::awaitable<Result> acknowledge<IpcRequest::TriggerSync>(Context&, Args);

asio::awaitable<Result> ping(Context&, Args) {
  auto pong = co_await ask<IpcResponse::Pong>(
      IpcRequest::Ping{}, "unexpected response to ping: ", ErrorReply::Unexpected);
  if (!pong) co_return std::unexpected(std::move(pong.error()));
  co_return json::Value(true);
}

asio::awaitable<Result> get_health(Context&, Args) {
  auto report = co_await ask<IpcResponse::Health>(IpcRequest::GetHealth{},
                                                  "unexpected response to get_health: ");
  if (!report) co_return std::unexpected(std::move(report.error()));
  co_return report->to_json_value();
}

asio::awaitable<Result> login(Context&, Args args) {
  auto identifier = required_arg<std::string>(args, "login", "identifier");
  if (!identifier) co_return std::unexpected(std::move(identifier.error()));
  auto secret = required_arg<std::string>(args, "login", "secret");
  if (!secret) co_return std::unexpected(std::move(secret.error()));
  // Named before it is awaited: g++ 12 destroys an aggregate temporary of a co_await twice.
  IpcRequest request = IpcRequest::Login{std::move(*identifier), std::move(*secret)};
  auto logged_in =
      co_await ask<IpcResponse::LoggedIn>(std::move(request), "unexpected response to login: ");
  if (!logged_in) co_return std::unexpected(std::move(logged_in.error()));
  co_return json::Value(std::move(logged_in->display_name));
}

asio::awaitable<Result> start_timer(Context&, Args args) {
  auto note = optional_arg<std::string>(args, "start_timer", "note");
  if (!note) co_return std::unexpected(std::move(note.error()));
  IpcRequest request = IpcRequest::StartTimer{std::move(*note)};
  auto result = co_await acknowledged(std::move(request));
  co_return result;
}

asio::awaitable<Result> who_am_i(Context&, Args) {
  auto user = co_await ask<IpcResponse::CurrentUser>(IpcRequest::WhoAmI{},
                                                     "unexpected response to who_am_i: ");
  if (!user) co_return std::unexpected(std::move(user.error()));
  if (!user->display_name) co_return json::Value();
  co_return json::Value(std::move(*user->display_name));
}

asio::awaitable<Result> list_projects(Context&, Args) {
  auto projects = co_await ask<IpcResponse::Projects>(IpcRequest::ListProjects{},
                                                      "unexpected response to list_projects: ");
  if (!projects) co_return std::unexpected(std::move(projects.error()));
  co_return tq_ipc::ProjectSummary::list_to_json_value(std::move(projects->projects));
}

asio::awaitable<Result> set_active_project(Context&, Args args) {
  auto project = optional_arg<std::int64_t>(args, "set_active_project", "projectId");
  if (!project) co_return std::unexpected(std::move(project.error()));
  auto task = optional_arg<std::int64_t>(args, "set_active_project", "taskId");
  if (!task) co_return std::unexpected(std::move(task.error()));
  IpcRequest request = IpcRequest::SetActiveProject{*project, *task};
  auto result = co_await acknowledged(std::move(request));
  co_return result;
}

asio::awaitable<Result> get_active_project(Context&, Args) {
  auto info = co_await ask<IpcResponse::ActiveProjectInfo>(
      IpcRequest::GetActiveProject{}, "unexpected response to get_active_project: ");
  if (!info) co_return std::unexpected(std::move(info.error()));
  co_return tq_ipc::ActiveProject::to_json_value(info->active);
}

asio::awaitable<Result> resolve_idle_time(Context&, Args args) {
  auto keep = required_arg<bool>(args, "resolve_idle_time", "keep");
  if (!keep) co_return std::unexpected(std::move(keep.error()));
  IpcRequest request = IpcRequest::ResolveIdleTime{*keep};
  auto result = co_await acknowledged(std::move(request));
  co_return result;
}

}  // namespace tolvenar_desktop::commands
