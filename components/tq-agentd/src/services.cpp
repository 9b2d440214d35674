#include "tq_agentd/services.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "tq_agentd/config.hpp"
#include "tq_agentd/device_policy.hpp"
#include "tq_agentd/logging.hpp"
#include "tq_core/diag.hpp"
#include "tq_core/log.hpp"

namespace tq_agentd {

using tq_core::Result;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

namespace {

constexpr std::string_view kTarget = "tq_agentd::services";

IpcResponse error_reply(std::string message) {
  return IpcResponse::Error{std::move(message)};
}

IpcResponse ack_or_error(const Result<void>& outcome) {
  if (outcome) return IpcResponse::Ack{};
  return error_reply(outcome.error().to_string());
}

// The rows whose components have not joined the agent yet answer with what is missing.
IpcResponse not_available(std::string_view request, std::string_view missing) {
  return error_reply(std::string(request) + " is not available: this agent has no " +
                     std::string(missing));
}

}  // namespace

AgentServices::AgentServices(Parts parts) : parts_(std::move(parts)) {}

asio::awaitable<IpcResponse> AgentServices::handle(IpcRequest request) {
  if (tq_core::log::enabled(tq_core::log::Level::Debug)) {
    // The diagnostic form masks the secret of Login and the API key of SetOdooConfig.
    const std::string text = tq_core::diag::to_debug_string(request);
    tq_core::log::debug(kTarget, "handling IPC request", {{"request", text}});
  }
  const std::string_view name = request.name();
  try {
    co_return co_await dispatch(std::move(request));
  } catch (const std::exception& e) {
    const std::string reason = e.what();
    tq_core::log::error(kTarget, "request handler failed unexpectedly",
                        {{"request", name}, {"error", reason}});
    co_return error_reply("internal error while handling " + std::string(name) + ": " + reason);
  } catch (...) {
    tq_core::log::error(kTarget, "request handler failed unexpectedly", {{"request", name}});
    co_return error_reply("internal error while handling " + std::string(name));
  }
}

asio::awaitable<IpcResponse> AgentServices::dispatch(IpcRequest request) {
  auto& v = request.variant();
  auto& timer = *parts_.timer;
  auto& tracking = *parts_.tracking;

  if (std::holds_alternative<IpcRequest::Ping>(v)) co_return IpcResponse::Pong{};
  if (std::holds_alternative<IpcRequest::GetHealth>(v)) co_return co_await health();
  if (auto* login = std::get_if<IpcRequest::Login>(&v))
    co_return co_await login_request(std::move(login->identifier), std::move(login->secret));
  if (std::holds_alternative<IpcRequest::Logout>(v)) co_return co_await logout();
  if (auto* start = std::get_if<IpcRequest::StartTimer>(&v))
    co_return co_await start_timer(std::move(start->note));

  // The timer step decides the reply; tracking follows a successful timer step, and whether it
  // could follow (tracking may already be paused, say) changes nothing.
  if (std::holds_alternative<IpcRequest::PauseTimer>(v)) {
    const auto paused = co_await timer.pause();
    if (paused) {
      const auto follows = co_await tracking.pause();
      (void)follows;
    }
    co_return ack_or_error(paused);
  }
  if (std::holds_alternative<IpcRequest::ResumeTimer>(v)) {
    const auto resumed = co_await timer.resume();
    if (resumed) {
      const auto follows = co_await tracking.resume();
      (void)follows;
    }
    co_return ack_or_error(resumed);
  }
  if (std::holds_alternative<IpcRequest::StopTimer>(v)) {
    co_await discard_pending_idle();
    const auto stopped = co_await timer.stop();
    if (stopped) {
      const auto follows = co_await tracking.stop();
      (void)follows;
    }
    co_return ack_or_error(stopped);
  }
  if (std::holds_alternative<IpcRequest::StartTracking>(v)) {
    const auto started = co_await tracking.start();
    co_return ack_or_error(started);
  }
  if (std::holds_alternative<IpcRequest::PauseTracking>(v)) {
    const auto paused = co_await tracking.pause();
    co_return ack_or_error(paused);
  }
  if (std::holds_alternative<IpcRequest::ResumeTracking>(v)) {
    const auto resumed = co_await tracking.resume();
    co_return ack_or_error(resumed);
  }
  if (std::holds_alternative<IpcRequest::StopTracking>(v)) {
    co_await discard_pending_idle();
    const auto stopped = co_await tracking.stop();
    co_return ack_or_error(stopped);
  }
  if (auto* resolve = std::get_if<IpcRequest::ResolveIdleTime>(&v)) {
    const auto resolved = co_await parts_.idle->resolve(resolve->keep);
    co_return ack_or_error(resolved);
  }
  if (std::holds_alternative<IpcRequest::WhoAmI>(v)) co_return co_await current_user();

  if (std::holds_alternative<IpcRequest::TriggerSync>(v)) co_return co_await trigger_sync();
  if (std::holds_alternative<IpcRequest::ListProjects>(v)) co_return co_await list_projects();
  if (auto* choice = std::get_if<IpcRequest::SetActiveProject>(&v))
    co_return set_active_project(choice->project_id, choice->task_id);
  if (std::holds_alternative<IpcRequest::GetActiveProject>(v)) co_return get_active_project();
  if (std::holds_alternative<IpcRequest::GetDashboardLink>(v)) co_return co_await dashboard_link();

  if (std::holds_alternative<IpcRequest::GetOdooConfig>(v)) {
    if (!parts_.secrets) co_return not_available(request.name(), "credential store");
    co_return co_await odoo_config::read(parts_.paths, parts_.secrets);
  }
  if (auto* settings = std::get_if<IpcRequest::SetOdooConfig>(&v)) {
    if (!parts_.secrets) co_return not_available(request.name(), "credential store");
    co_return co_await odoo_config::write(
        parts_.paths, parts_.secrets, std::move(settings->base_url), std::move(settings->api_key));
  }
  if (std::holds_alternative<IpcRequest::StartDeviceLink>(v))
    co_return co_await start_device_link();
  co_return co_await device_link_status();  // GetDeviceLinkStatus, the last kind
}

asio::awaitable<IpcResponse> AgentServices::health() {
  const auto user = co_await current_user_id();
  auto report = co_await parts_.health->report(user);
  if (!report) co_return error_reply(report.error().to_string());
  co_return IpcResponse::Health{std::move(*report)};
}

asio::awaitable<IpcResponse> AgentServices::login_request(std::string identifier,
                                                          std::string secret) {
  // Sign-in is by device link only: this request reaches neither the back end nor storage, and
  // its credentials go nowhere.
  (void)identifier;
  (void)secret;
  co_return error_reply(tq_core::DomainError::not_authenticated(tq_core::DeviceId{}).to_string());
}

asio::awaitable<IpcResponse> AgentServices::logout() {
  std::optional<tq_app::CurrentSession> ending;
  {
    auto guard = co_await session_lock_.write();
    ending = std::exchange(current_session_, std::nullopt);
  }
  if (!ending) co_return error_reply("no user is currently logged in");
  auto ended = co_await parts_.auth->logout(std::move(*ending), "user_initiated");
  if (!ended) co_return error_reply(ended.error().to_string());
  if (parts_.odoo) parts_.odoo->set_active_project(std::nullopt);
  co_return IpcResponse::Ack{};
}

asio::awaitable<IpcResponse> AgentServices::start_timer(std::optional<std::string> note) {
  const auto user = co_await current_user_id();
  if (!user) co_return error_reply("cannot start a timer while logged out");
  // With a server, time is booked on a chosen project; it goes into the entry with its task.
  std::optional<std::int64_t> project_id;
  std::optional<std::int64_t> task_id;
  if (parts_.odoo) {
    const auto chosen = parts_.odoo->active_project();
    if (!chosen) co_return error_reply("choose a project before starting the timer");
    project_id = chosen->project_id;
    task_id = chosen->task_id;
  }
  const auto started = co_await parts_.timer->start(*user, std::move(note), project_id, task_id);
  if (started) {
    const auto follows = co_await parts_.tracking->start();
    (void)follows;
  }
  co_return ack_or_error(started);
}

asio::awaitable<IpcResponse> AgentServices::current_user() {
  auto guard = co_await session_lock_.read();
  if (!current_session_) co_return IpcResponse::CurrentUser{};
  co_return IpcResponse::CurrentUser{current_session_->display_name};
}

asio::awaitable<void> AgentServices::discard_pending_idle() {
  const auto pending = co_await parts_.idle->pending_idle();
  if (pending) {
    const auto resolved = co_await parts_.idle->resolve(false);
    (void)resolved;
  }
}

asio::awaitable<std::optional<tq_core::UserId>> AgentServices::current_user_id() {
  auto guard = co_await session_lock_.read();
  if (!current_session_) co_return std::nullopt;
  co_return current_session_->user_id;
}

asio::awaitable<std::optional<tq_app::CurrentSession>> AgentServices::current_session() {
  auto guard = co_await session_lock_.read();
  co_return current_session_;
}

asio::awaitable<IpcResponse> AgentServices::complete_login(std::string identifier,
                                                           std::string secret) {
  auto identity = co_await parts_.auth->login(std::move(identifier), std::move(secret));
  if (!identity) co_return error_reply(identity.error().to_string());

  auto restored = co_await parts_.timer->restore(identity->user_id);
  if (!restored) log_error("failed to restore timer state after login", restored.error());

  {
    auto guard = co_await session_lock_.write();
    current_session_ =
        tq_app::CurrentSession{identity->display_name, identity->user_id, identity->session_id};
  }
  co_await refresh_device_policy();
  co_return IpcResponse::LoggedIn{std::move(identity->display_name)};
}

asio::awaitable<void> AgentServices::restore_session() {
  auto found = co_await parts_.auth->restorable_session();
  if (!found) co_return;

  auto restored = co_await parts_.timer->restore(found->user.id);
  if (!restored) log_error("failed to restore timer state", restored.error());
  tq_core::log::info(kTarget, "restored session from prior daemon run",
                     {{"display_name", found->user.display_name}});
  {
    auto guard = co_await session_lock_.write();
    current_session_ =
        tq_app::CurrentSession{found->user.display_name, found->user.id, found->session.id};
  }
  co_await refresh_device_policy();
}

asio::awaitable<void> AgentServices::refresh_device_policy() {
  co_await device_policy::refresh(parts_.odoo, parts_.screenshot_cadence);
}

asio::awaitable<IpcResponse> AgentServices::trigger_sync() {
  if (!parts_.sync) co_return not_available("TriggerSync", "sync engine");
  // An unreachable server is a successful run that reports the outage through its own events.
  const auto run = co_await parts_.sync->run_once("manual");
  if (!run) co_return error_reply(run.error().to_string());
  co_return IpcResponse::Ack{};
}

asio::awaitable<IpcResponse> AgentServices::list_projects() {
  if (!parts_.odoo) co_return IpcResponse::Projects{};
  auto projects = co_await parts_.odoo->list_projects();
  if (!projects) {
    // The desktop shows an empty list either way; the log keeps the reason.
    log_error("failed to list projects from Odoo", projects.error());
    co_return IpcResponse::Projects{};
  }
  co_return IpcResponse::Projects{std::move(*projects)};
}

IpcResponse AgentServices::set_active_project(std::optional<std::int64_t> project_id,
                                              std::optional<std::int64_t> task_id) {
  if (!parts_.odoo) return error_reply("no Odoo backend is configured");
  std::optional<tq_ipc::ActiveProject> choice;
  if (project_id) choice = tq_ipc::ActiveProject{*project_id, task_id};
  parts_.odoo->set_active_project(choice);
  return IpcResponse::Ack{};
}

IpcResponse AgentServices::get_active_project() const {
  if (!parts_.odoo) return IpcResponse::ActiveProjectInfo{};
  return IpcResponse::ActiveProjectInfo{parts_.odoo->active_project()};
}

asio::awaitable<IpcResponse> AgentServices::dashboard_link() {
  if (!parts_.odoo) co_return error_reply("no Odoo backend is configured");
  auto link = co_await parts_.odoo->portal_link();
  if (!link) co_return error_reply(link.error().to_string());
  co_return IpcResponse::DashboardLink{std::move(link->url)};
}

// What an approved device link needs of the agent: the stored server settings and the sign-in.
class AgentServices::DeviceLinkSteps final : public device_link::SignInSteps {
 public:
  explicit DeviceLinkSteps(AgentServices& services) : services_(services) {}

  std::optional<std::string> stored_base_url() override {
    return odoo_config::base_url(services_.parts_.paths);
  }
  asio::awaitable<IpcResponse> store_settings(std::string base_url, std::string api_key) override {
    if (!services_.parts_.secrets)
      co_return not_available("GetDeviceLinkStatus", "credential store");
    co_return co_await odoo_config::write(services_.parts_.paths, services_.parts_.secrets,
                                          std::move(base_url), std::move(api_key));
  }
  asio::awaitable<IpcResponse> sign_in(std::string identifier, std::string secret) override {
    co_return co_await services_.complete_login(std::move(identifier), std::move(secret));
  }

 private:
  AgentServices& services_;
};

asio::awaitable<IpcResponse> AgentServices::start_device_link() {
  device_link::LinkDevice device{.device_id = parts_.device_id};
  if (parts_.system) {
    const tq_platform::SystemSnapshot system = parts_.system->system_info();
    device.host_name = system.hostname;
    device.platform = system.os_name;
  }
  auto base_url = odoo_config::base_url(parts_.paths);
  co_return co_await device_link_.start(std::move(base_url), std::move(device));
}

asio::awaitable<IpcResponse> AgentServices::device_link_status() {
  DeviceLinkSteps steps(*this);
  co_return co_await device_link_.status(steps);
}

}  // namespace tq_agentd
