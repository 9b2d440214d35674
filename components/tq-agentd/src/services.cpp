#include "tq_agentd/services.hpp"

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tq_agentd/config.hpp"
#include "tq_agentd/device_policy.hpp"
#include "tq_agentd/logging.hpp"
#include "tq_core/async/cancellation.hpp"
#include "tq_core/diag.hpp"
#include "tq_core/log.hpp"

namespace tq_agentd {

using tq_core::Result;
using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;
using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr std::string_view kTarget = "tq_agentd::services";

IpcResponse error_reply(std::string message) {
  return IpcResponse::Error{std::move(message)};
}

// The Error reply of a failed service operation. A storage failure is also logged: the desktop
// shows the text for a moment, the log keeps it for whoever has to find out what broke.
IpcResponse failure_reply(const tq_core::DomainError& error) {
  if (error.kind() == tq_core::DomainError::Kind::DependencyUnavailable &&
      error.name() == "storage")
    log_error("a request failed on storage", error);
  return error_reply(error.to_string());
}

IpcResponse ack_or_error(const Result<void>& outcome) {
  if (outcome) return IpcResponse::Ack{};
  return failure_reply(outcome.error());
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

// One handler per request kind, chosen by overload: a kind without its own handler does not
// compile, so no kind can fall through to another's.
struct AgentServices::Dispatch {
  using R = asio::awaitable<IpcResponse>;
  AgentServices& s;

  R operator()(IpcRequest::Ping) { co_return IpcResponse::Pong{}; }
  R operator()(IpcRequest::GetHealth) { co_return co_await s.health(); }
  R operator()(IpcRequest::Login login) {
    co_return co_await s.login_request(std::move(login.identifier), std::move(login.secret));
  }
  R operator()(IpcRequest::Logout) { co_return co_await s.logout(); }
  R operator()(IpcRequest::StartTimer start) { co_return co_await s.start_timer(start.note); }

  // The timer step decides the reply; tracking follows a successful timer step, and whether it
  // could follow (tracking may already be paused, say) changes nothing.
  R operator()(IpcRequest::PauseTimer) {
    const auto paused = co_await s.parts_.timer->pause();
    if (paused) {
      const auto follows = co_await s.parts_.tracking->pause();
      (void)follows;
    }
    co_return ack_or_error(paused);
  }
  R operator()(IpcRequest::ResumeTimer) {
    const auto resumed = co_await s.parts_.timer->resume();
    if (resumed) {
      const auto follows = co_await s.parts_.tracking->resume();
      (void)follows;
    }
    co_return ack_or_error(resumed);
  }
  R operator()(IpcRequest::StopTimer) {
    co_await s.discard_pending_idle();
    const auto stopped = co_await s.parts_.timer->stop();
    if (stopped) {
      const auto follows = co_await s.parts_.tracking->stop();
      (void)follows;
    }
    co_return ack_or_error(stopped);
  }
  R operator()(IpcRequest::StartTracking) {
    const auto started = co_await s.parts_.tracking->start();
    co_return ack_or_error(started);
  }
  R operator()(IpcRequest::PauseTracking) {
    const auto paused = co_await s.parts_.tracking->pause();
    co_return ack_or_error(paused);
  }
  R operator()(IpcRequest::ResumeTracking) {
    const auto resumed = co_await s.parts_.tracking->resume();
    co_return ack_or_error(resumed);
  }
  R operator()(IpcRequest::StopTracking) {
    co_await s.discard_pending_idle();
    const auto stopped = co_await s.parts_.tracking->stop();
    co_return ack_or_error(stopped);
  }
  R operator()(IpcRequest::ResolveIdleTime resolve) {
    const auto resolved = co_await s.parts_.idle->resolve(resolve.keep);
    co_return ack_or_error(resolved);
  }
  R operator()(IpcRequest::WhoAmI) { co_return co_await s.current_user(); }
  R operator()(IpcRequest::TriggerSync) { co_return co_await s.trigger_sync(); }
  R operator()(IpcRequest::ListProjects) { co_return co_await s.list_projects(); }
  R operator()(IpcRequest::SetActiveProject choice) {
    co_return s.set_active_project(choice.project_id, choice.task_id);
  }
  R operator()(IpcRequest::GetActiveProject) { co_return s.get_active_project(); }
  R operator()(IpcRequest::GetDashboardLink) { co_return co_await s.dashboard_link(); }
  R operator()(IpcRequest::GetOdooConfig) {
    if (!s.parts_.secrets) co_return not_available("GetOdooConfig", "credential store");
    co_return co_await odoo_config::read(s.parts_.paths, s.parts_.secrets);
  }
  R operator()(IpcRequest::SetOdooConfig settings) {
    if (!s.parts_.secrets) co_return not_available("SetOdooConfig", "credential store");
    co_return co_await odoo_config::write(s.parts_.paths, s.parts_.secrets,
                                          std::move(settings.base_url),
                                          std::move(settings.api_key));
  }
  R operator()(IpcRequest::StartDeviceLink) { co_return co_await s.start_device_link(); }
  R operator()(IpcRequest::GetDeviceLinkStatus) { co_return co_await s.device_link_status(); }
};

asio::awaitable<IpcResponse> AgentServices::dispatch(IpcRequest request) {
  // The handler runs inside this frame, so the visitor it belongs to outlives it.
  Dispatch handlers{*this};
  auto handler =
      std::visit([&handlers](auto& kind) { return handlers(std::move(kind)); }, request.variant());
  co_return co_await std::move(handler);
}

asio::awaitable<IpcResponse> AgentServices::health() {
  const auto user = co_await current_user_id();
  auto report = co_await parts_.health->report(user);
  if (!report) co_return failure_reply(report.error());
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
  auto ended = co_await parts_.auth->logout(*ending, "user_initiated");
  if (!ended) {
    // Not signed out where it counts (the stored session is not revoked): still signed in here,
    // unless a sign-in took the place meanwhile.
    auto guard = co_await session_lock_.write();
    if (!current_session_) current_session_ = std::move(ending);
    co_return failure_reply(ended.error());
  }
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
  if (!identity) co_return failure_reply(identity.error());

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

asio::awaitable<bool> AgentServices::restore_session() {
  auto found = co_await parts_.auth->restorable_session();
  if (!found) {
    // The agent starts signed out, but the log says why: a broken database is not a sign-out.
    log_error("failed to read the previous session; starting signed out", found.error());
    co_return false;
  }
  if (!*found) co_return false;
  const tq_app::RestorableSession& restorable = **found;

  auto restored = co_await parts_.timer->restore(restorable.user.id);
  if (!restored) log_error("failed to restore timer state", restored.error());
  tq_core::log::info(kTarget, "restored session from prior daemon run",
                     {{"display_name", restorable.user.display_name}});
  {
    auto guard = co_await session_lock_.write();
    current_session_ = tq_app::CurrentSession{restorable.user.display_name, restorable.user.id,
                                              restorable.session.id};
  }
  co_return true;
}

asio::awaitable<void> AgentServices::refresh_device_policy() {
  co_await device_policy::refresh(parts_.odoo, parts_.screenshot_cadence);
}

// One manual run as TriggerSync requests see it; `result` is written before `ended` is cancelled.
struct AgentServices::ManualSync {
  tq_core::async::CancellationToken ended;
  tq_core::Result<std::uint32_t> result = 0u;
};

asio::awaitable<void> AgentServices::run_manual_sync(std::shared_ptr<tq_sync::SyncEngine> sync,
                                                     std::shared_ptr<ManualSync> run) {
  struct Ended {
    tq_core::async::CancellationToken token;
    ~Ended() { token.cancel(); }
  } ended{run->ended};
  run->result = co_await sync->run_once("manual");
}

asio::awaitable<IpcResponse> AgentServices::trigger_sync() {
  if (!parts_.sync) co_return not_available("TriggerSync", "sync engine");
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<ManualSync> run;
  {
    std::lock_guard guard(manual_sync_lock_);
    if (!manual_sync_ || manual_sync_->ended.is_cancelled()) {
      manual_sync_ = std::make_shared<ManualSync>();
      asio::co_spawn(executor, run_manual_sync(parts_.sync, manual_sync_),
                     [](std::exception_ptr) {});
    }
    run = manual_sync_;
  }
  asio::steady_timer limit(executor, parts_.manual_sync_wait);
  const auto first =
      co_await (run->ended.cancelled() || limit.async_wait(asio::use_awaitable));
  // Still running: it was asked for, and reports how it went through its own events.
  if (first.index() == 1) co_return IpcResponse::Ack{};
  // An unreachable server is a successful run that reports the outage through its own events.
  if (!run->result) co_return failure_reply(run->result.error());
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
  if (!link) co_return failure_reply(link.error());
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
