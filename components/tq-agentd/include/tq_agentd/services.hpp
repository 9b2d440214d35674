#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tq_agentd/device_link.hpp"
#include "tq_agentd/request_handler.hpp"
#include "tq_app/auth.hpp"
#include "tq_app/health.hpp"
#include "tq_app/idle.hpp"
#include "tq_app/timer.hpp"
#include "tq_app/tracking.hpp"
#include "tq_collectors/tracked_interval.hpp"
#include "tq_core/async/rw_lock.hpp"
#include "tq_core/error.hpp"
#include "tq_core/ids.hpp"
#include "tq_ipc/messages.hpp"
#include "tq_platform/app_paths.hpp"
#include "tq_platform/probes.hpp"
#include "tq_security/secret_store.hpp"
#include "tq_sync/engine.hpp"
#include "tq_sync/odoo_transport.hpp"

namespace tq_agentd {

// TriggerSync answers once its run has ended, or after this long with the run still going: well
// within the desktop's 30 s for a reply, so that a server that hangs neither times the desktop
// out nor holds the request's connection for the minutes the run may take.
inline constexpr std::chrono::milliseconds kManualSyncWait{20'000};

// The agent's service facade: every request the desktop can send reaches the services through
// AgentServices::handle, which answers each with exactly one reply and never fails. It owns the
// order in which a request touches the services, the preconditions checked before, the coupling
// of timer and tracking, and the mapping of outcomes to replies; each service guards its own
// state, and handle may run for several connections at once.
class AgentServices final : public RequestHandler {
 public:
  // What the composition root hands over, built once.
  struct Parts {
    tq_platform::AppPaths paths;
    std::shared_ptr<tq_app::AuthService> auth;
    std::shared_ptr<tq_app::TimerService> timer;
    std::shared_ptr<tq_app::TrackingService> tracking;
    std::shared_ptr<tq_app::HealthReporter> health;
    // Set by the device-policy refresh; the dispatcher itself does not use it.
    std::shared_ptr<tq_collectors::TrackedInterval> screenshot_cadence;
    std::shared_ptr<tq_app::IdleWatchdog> idle;
    tq_core::DeviceId device_id;
    std::shared_ptr<tq_sync::SyncEngine> sync;
    // Present exactly when the agent started with a server URL and API key: it decides the
    // server-dependent answers (projects, the project StartTimer then requires, the dashboard
    // link, the device policy).
    std::shared_ptr<tq_sync::OdooHttpTransport> odoo;
    // Where the server API key is kept (GetOdooConfig, SetOdooConfig, the device link).
    std::shared_ptr<tq_security::SecretStore> secrets;
    // The host and operating-system names that the server's device-link page is told.
    std::shared_ptr<tq_platform::SystemInfoProbe> system;
    // How long TriggerSync waits for its run before it answers Ack anyway (tests shorten it).
    std::chrono::milliseconds manual_sync_wait = kManualSyncWait;
  };

  explicit AgentServices(Parts parts);

  // One reply for one request; every failure, including an exception, becomes an Error reply.
  asio::awaitable<tq_ipc::IpcResponse> handle(tq_ipc::IpcRequest request) override;

  // Signs in through the back end (the device-link completion is the caller): stores user and
  // session, takes up the user's open time entry as the paused timer, makes the session current
  // and refreshes the device policy. LoggedIn, or Error with the failure's text.
  asio::awaitable<tq_ipc::IpcResponse> complete_login(std::string identifier, std::string secret);
  // Run once at start-up, before requests are served: takes up this device's newest valid
  // session, if any, with its user's open time entry. True when a session was taken up (the
  // composition root then refreshes the device policy, in the background). A storage failure is
  // logged and leaves the agent signed out.
  asio::awaitable<bool> restore_session();
  // Adopts the company's screenshot interval from the server, when one is configured; never
  // fails (a failure keeps the current interval).
  asio::awaitable<void> refresh_device_policy();

  // The signed-in user, as the dispatcher sees it; none when signed out.
  asio::awaitable<std::optional<tq_app::CurrentSession>> current_session();

 private:
  asio::awaitable<tq_ipc::IpcResponse> dispatch(tq_ipc::IpcRequest request);
  asio::awaitable<tq_ipc::IpcResponse> health();
  asio::awaitable<tq_ipc::IpcResponse> login_request(std::string identifier, std::string secret);
  asio::awaitable<tq_ipc::IpcResponse> logout();
  asio::awaitable<tq_ipc::IpcResponse> start_timer(std::optional<std::string> note);
  asio::awaitable<tq_ipc::IpcResponse> current_user();
  asio::awaitable<tq_ipc::IpcResponse> trigger_sync();
  asio::awaitable<tq_ipc::IpcResponse> list_projects();
  tq_ipc::IpcResponse set_active_project(std::optional<std::int64_t> project_id,
                                         std::optional<std::int64_t> task_id);
  tq_ipc::IpcResponse get_active_project() const;
  asio::awaitable<tq_ipc::IpcResponse> dashboard_link();
  asio::awaitable<tq_ipc::IpcResponse> start_device_link();
  asio::awaitable<tq_ipc::IpcResponse> device_link_status();
  // Settles a pending idle decision as discarded, before a stop.
  asio::awaitable<void> discard_pending_idle();
  asio::awaitable<std::optional<tq_core::UserId>> current_user_id();

  class DeviceLinkSteps;
  struct Dispatch;

  Parts parts_;
  // The manual run that TriggerSync requests join while it has not ended, instead of queueing a
  // run each behind it.
  struct ManualSync;
  static asio::awaitable<void> run_manual_sync(std::shared_ptr<tq_sync::SyncEngine> sync,
                                               std::shared_ptr<ManualSync> run);
  std::mutex manual_sync_lock_;  // held only to read or replace manual_sync_
  std::shared_ptr<ManualSync> manual_sync_;
  device_link::DeviceLink device_link_;
  tq_core::async::AsyncRwLock session_lock_;
  std::optional<tq_app::CurrentSession> current_session_;  // guarded by session_lock_
};

}  // namespace tq_agentd
