#include "tq_agentd/composition.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "process_setup.hpp"
#include "tq_agentd/bridges.hpp"
#include "tq_agentd/config.hpp"
#include "tq_agentd/day_deductions.hpp"
#include "tq_agentd/device_identity.hpp"
#include "tq_agentd/services.hpp"
#include "tq_agentd/storage_key.hpp"
#include "tq_app/auth.hpp"
#include "tq_app/day_zone.hpp"
#include "tq_app/health.hpp"
#include "tq_app/idle.hpp"
#include "tq_app/timer.hpp"
#include "tq_app/tracking.hpp"
#include "tq_bus/event_bus.hpp"
#include "tq_collectors/setup.hpp"
#include "tq_collectors/tracked_interval.hpp"
#include "tq_core/async/runtime.hpp"
#include "tq_core/log.hpp"
#include "tq_platform/app_paths.hpp"
#include "tq_platform/autostart.hpp"
#include "tq_platform/files.hpp"
#include "tq_platform/probes.hpp"
#include "tq_platform/process_limits.hpp"
#include "tq_security/os_secret_store.hpp"
#include "tq_storage/storage.hpp"
#include "tq_sync/engine.hpp"
#include "tq_sync/http_client.hpp"
#include "tq_sync/mock_transport.hpp"

namespace tq_agentd::composition {
namespace {

constexpr std::string_view kTarget = "tq_agentd::composition";
constexpr std::size_t kBusCapacity = 1024;

StartupError startup_error(const tq_storage::StorageError& e) {
  return StartupError(e.to_string(), {e.source().message()});
}
StartupError startup_error(const ipc_server::IpcServerError& e) {
  if (e.kind() == ipc_server::IpcServerError::Kind::Io)
    return StartupError(e.to_string(), {e.io_error().message()});
  return StartupError(e.to_string());
}
template <typename E>
StartupError startup_error(const E& e) {
  return StartupError(std::string(e.to_string()));
}

// Spawns a background task that runs until the process ends. A task that ends by an exception
// ends alone, logged; the agent goes on without it. `ended` is cancelled when it ends, however.
template <typename Executor>
void spawn_background(Executor executor, asio::awaitable<void> task,
                      tq_core::async::CancellationToken ended = {}) {
  asio::co_spawn(std::move(executor), std::move(task), [ended](std::exception_ptr e) mutable {
    ended.cancel();
    if (!e) return;
    std::string error = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& thrown) {
      error = thrown.what();
    } catch (...) {
    }
    tq_core::log::error(kTarget, "background task ended by an exception", {{"error", error}});
  });
}

// `task` once `ready` is cancelled: for what talks to the server, which waits for the device's
// registration.
asio::awaitable<void> once_ready(tq_core::async::CancellationToken ready,
                                 asio::awaitable<void> task) {
  co_await ready.cancelled();
  co_await std::move(task);
}

// The sync job, whose runs begin only once the server has been introduced to this device; the
// scheduler sees the engine's own name and schedule.
class IntroducedFirst final : public tq_scheduler::Job {
 public:
  IntroducedFirst(std::shared_ptr<tq_scheduler::Job> inner,
                  tq_core::async::CancellationToken introduced)
      : inner_(std::move(inner)), introduced_(std::move(introduced)) {}

  std::string name() const override { return inner_->name(); }
  tq_scheduler::Schedule schedule() override { return inner_->schedule(); }
  asio::awaitable<tq_core::Result<void>> run() override {
    if (!introduced_.is_cancelled()) co_await introduced_.cancelled();
    co_return co_await inner_->run();
  }

 private:
  std::shared_ptr<tq_scheduler::Job> inner_;
  tq_core::async::CancellationToken introduced_;
};

// What the persistence bridge is given, once told to give up, to log what it could not store.
constexpr std::chrono::milliseconds kPersistGrace{200};

// The stop's waits, each ended at the latest when the stop's own time is up. What is still
// running then goes on alone until the process ends; that is logged once per wait given up.
class StopDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StopDeadline(Clock::time_point at) : at_(at) {}

  // Waits until `ended` is cancelled, for at most `own_limit` and never past the deadline; true
  // when it was.
  asio::awaitable<bool> wait_for(std::string_view what, tq_core::async::CancellationToken ended,
                                 Clock::duration own_limit = Clock::duration::max()) const {
    using asio::experimental::awaitable_operators::operator||;
    const Clock::time_point now = Clock::now();
    const Clock::time_point until =
        own_limit < at_ - now ? now + own_limit : std::max(at_, now);
    asio::steady_timer limit(co_await asio::this_coro::executor, until);
    const auto first = co_await (ended.cancelled() || limit.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return true;
    tq_core::log::warn(kTarget, "the stop gave up waiting", {{"for", std::string(what)}});
    co_return false;
  }

  // Runs `task` as a task of its own and waits for it as above: a step that cannot be
  // interrupted (a statement on the blocking pool) still bounds the stop. The task must own what
  // it uses, as it may outlive the wait.
  asio::awaitable<bool> wait_for(std::string_view what, asio::awaitable<void> task) const {
    tq_core::async::CancellationToken ended;
    spawn_background(co_await asio::this_coro::executor, std::move(task), ended);
    co_return co_await wait_for(what, ended);
  }

 private:
  Clock::time_point at_;
};

asio::awaitable<void> shut_down(std::shared_ptr<tq_scheduler::JobHandle> job) {
  co_await job->shutdown();
}

asio::awaitable<void> last_checkpoint(std::shared_ptr<tq_app::TimerService> timer,
                                      std::optional<tq_core::Timestamp> as_of) {
  auto checkpointed = co_await timer->checkpoint(as_of);
  if (!checkpointed) log_error("failed to checkpoint the running timer", checkpointed.error());
}

}  // namespace

std::string StartupError::with_causes() const {
  std::string text = message_;
  for (const auto& cause : causes_) {
    text += ": ";
    text += cause;
  }
  return text;
}

asio::awaitable<SyncTransports> build_sync_transport(
    tq_platform::AppPaths paths, std::shared_ptr<tq_security::SecretStore> secrets,
    std::shared_ptr<const tq_core::Clock> clock, ServerDevice device) {
  const auto environment = odoo_config::EnvironmentOverrides::current();
  odoo_config::ServerSettings settings =
      co_await odoo_config::server_settings(std::move(paths), std::move(secrets), environment);
  if (!settings.configured()) {
    tq_core::log::info(kTarget,
                       "TOLVENAR_ODOO_BASE_URL/TOLVENAR_ODOO_API_KEY not set; using in-memory mock "
                       "sync transport");
    co_return SyncTransports{std::make_shared<tq_sync::MockTransport>(std::move(clock)), nullptr};
  }

  const tq_platform::SystemSnapshot system = device.system->system_info();
  tq_sync::OdooSettings odoo_settings{.base_url = std::move(*settings.base_url),
                                      .api_key = std::move(*settings.api_key),
                                      .device_name = system.hostname,
                                      .platform = system.os_name,
                                      .app_version = std::string(kAppVersion),
                                      .device_id = device.device_id};
  // The client's own limits bound every exchange, the registration below among them, so that a
  // server that accepts and never answers delays the start by at most one exchange.
  auto client = std::make_shared<tq_sync::HttpClient>(std::move(device.http));
  auto odoo = std::make_shared<tq_sync::OdooHttpTransport>(std::move(odoo_settings), client);
  co_return SyncTransports{odoo, odoo};
}

asio::awaitable<void> introduce_to_server(std::shared_ptr<tq_sync::OdooHttpTransport> odoo,
                                          std::shared_ptr<AgentServices> services,
                                          bool session_restored) {
  if (odoo) {
    // The client's own limits bound the exchange; the agent answers requests meanwhile.
    const auto registered = co_await odoo->register_device();
    if (registered) {
      tq_core::log::info(kTarget, "registered with Odoo backend");
    } else {
      const std::string error = registered.error().to_string();
      tq_core::log::warn(kTarget,
                         "failed to self-register with Odoo at startup; the sync engine's own "
                         "health check and backoff will keep retrying",
                         {{"error", error}});
    }
  }
  // Only a restored session reads the policy at start; otherwise the first sign-in does.
  if (session_restored) co_await services->refresh_device_policy();
}

void register_autostart() {
  const auto executable = tq_platform::current_executable_path();
  if (!executable) {
    tq_core::log::warn(kTarget,
                       "could not resolve this daemon's own executable path; skipping login "
                       "autostart registration");
    return;
  }
  auto registered = tq_platform::autostart::register_at_login("TolvenarOrluneAgent", *executable);
  if (!registered) {
    const std::string error = registered.error().to_string();
    tq_core::log::warn(kTarget,
                       "failed to register the agent for login autostart; it will still run once "
                       "launched",
                       {{"error", error}});
  }
}

asio::awaitable<std::expected<Agent, StartupError>> bootstrap(tq_core::async::Runtime& runtime) {
  using Failed = std::unexpected<StartupError>;

  // 1-2. The per-user folders.
  const auto resolved = tq_platform::AppPaths::resolve();
  if (!resolved) co_return Failed(StartupError("could not resolve application data directories"));
  const tq_platform::AppPaths paths = *resolved;
  if (auto made = paths.create_all(); !made) co_return Failed(StartupError(made.error()));

  // 3. The log; nothing is logged before it.
  auto log_guard = logging::init(LogSettings(paths.log_dir));
  if (!log_guard) co_return Failed(startup_error(log_guard.error()));

  // Every local connection holds a descriptor; the soft limit (often 1,024) goes up to the hard
  // one, so that a crowd of clients leaves room for the agent's own files.
  if (auto raised = tq_platform::raise_open_file_limit(); !raised)
    tq_core::log::warn(kTarget, "could not raise the open-file limit",
                       {{"error", raised.error().to_string()}});

  // 4. The endpoint, which is also the single-instance check.
  auto listener = ipc_server::bind();
  if (!listener) {
    if (listener.error().kind() == ipc_server::IpcServerError::Kind::AlreadyRunning)
      tq_core::log::error(kTarget, "another tolvenar-agentd instance is already running; exiting");
    co_return Failed(startup_error(listener.error()));
  }

  // 5-6. Who this device is.
  auto device = device_identity::load_or_create(paths.data_dir);
  if (!device) co_return Failed(startup_error(device.error()));
  const tq_core::DeviceId device_id = *device;
  const std::string device_text = device_id.to_string();
  tq_core::log::info(kTarget, "starting tolvenar-agentd", {{"device_id", device_text}});

  // 7-9. Clock, bus, credential store.
  const auto clock = std::make_shared<const tq_core::SystemClock>();
  const auto bus = std::make_shared<tq_bus::EventBus>(kBusCapacity);
  auto secrets = std::make_shared<tq_security::OsSecretStore>(runtime.blocking_executor());

  // 10-12. The storage key and the database.
  auto key = co_await storage_key::load_or_create(secrets);
  if (!key) co_return Failed(startup_error(key.error()));
  auto shared_key = std::make_shared<const tq_security::StorageKey>(std::move(*key));
  const auto database = paths.data_dir / "tolvenar.db";
  // SQLite would create the file with the default mode, and its journal files after it; made
  // here first, the file and its journals are the user's alone.
  if (auto made = tq_platform::files::ensure_private_file(database); !made)
    co_return Failed(StartupError("failed to open database at " + database.string() + ": " +
                                  made.error().reason()));
  auto opened =
      co_await tq_storage::Storage::open(runtime.blocking_executor(), database, shared_key);
  if (!opened) co_return Failed(startup_error(opened.error()));
  const std::shared_ptr<tq_storage::Storage> storage = std::move(*opened);

  // 13-14. Sign-in, timer and tracking.
  auto auth = std::make_shared<tq_app::AuthService>(std::make_shared<tq_app::MockAuthProvider>(),
                                                    storage, storage, bus, clock, device_id);
  auto timer = std::make_shared<tq_app::TimerService>(storage, bus, clock, device_id);
  auto tracking = std::make_shared<tq_app::TrackingService>(bus, clock, device_id);

  // 15-16. The uplink and the engine that drains the outbox into it.
  const std::shared_ptr<tq_platform::Platform> platform = tq_platform::open_platform();
  ServerDevice this_device{device_id, platform, runtime.executor()};
  SyncTransports transports =
      co_await build_sync_transport(paths, secrets, clock, std::move(this_device));
  auto engine =
      std::make_shared<tq_sync::SyncEngine>(device_id, storage, transports.transport, bus, clock);

  // 17-21. The screenshot cadence, the idle watchdog, the health report and the facade.
  auto screenshot_cadence = std::make_shared<tq_collectors::TrackedInterval>(tracking, clock);
  auto idle = std::make_shared<tq_app::IdleWatchdog>(tracking, timer);
  auto deducted_seconds = std::make_shared<tq_app::DeductedSeconds>();
  const auto day_zone = std::make_shared<const tq_app::LocalDayZone>();
  auto health = std::make_shared<tq_app::HealthReporter>(timer, tracking, storage, clock, idle,
                                                         storage, day_zone, deducted_seconds);
  auto services = std::make_shared<AgentServices>(AgentServices::Parts{
      .paths = paths,
      .auth = auth,
      .timer = timer,
      .tracking = tracking,
      .health = health,
      .screenshot_cadence = screenshot_cadence,
      .idle = idle,
      .device_id = device_id,
      .sync = engine,
      .odoo = transports.odoo,
      .secrets = secrets,
      .system = platform,
  });

  // 22. The previous session, with its timer paused.
  const bool restored = co_await services->restore_session();

  // 15.3 and 22.7 in the background: the registration and, for a restored session, the device
  // policy. Whatever the server does, the agent serves at once; what talks to the server (the sync
  // job, the day deductions) waits for the introduction, so that the server still hears of this
  // device first.
  tq_core::async::CancellationToken introduced;
  spawn_background(runtime.executor(), introduce_to_server(transports.odoo, services, restored),
                   introduced);

  // 23-24. Background tasks, each running until the process ends; the persistence bridge until
  // the stop has drained the bus.
  auto kick = std::make_shared<SyncKick>();
  // A server that answers again after a connection failure gets the outbox at once, not at the
  // next scheduled sync.
  if (transports.odoo) transports.odoo->on_recovery([kick] { kick->notify_one(); });
  tq_core::async::CancellationToken persisted;
  tq_core::async::CancellationToken give_up_persisting;
  spawn_background(runtime.executor(),
                   persistence_bridge::run(bus, storage, storage, kick, {}, give_up_persisting),
                   persisted);
  spawn_background(runtime.executor(), sync_kicker::run(kick, engine));
  if (transports.odoo) {
    day_deductions::Sources deductions{.odoo = transports.odoo,
                                       .zone_name = tq_app::system_zone_name(),
                                       .clock = clock,
                                       .day_zone = day_zone,
                                       .figure = deducted_seconds};
    spawn_background(runtime.executor(),
                     once_ready(introduced, day_deductions::run(std::move(deductions))));
  }
  spawn_background(runtime.executor(),
                   screenshot_activity_bridge::run(bus, health->screenshot_counter()));
  idle_watchdog_bridge::IdleHandler on_idle = [idle](tq_core::IdleStatus status) {
    return idle->on_idle(std::move(status));
  };
  spawn_background(runtime.executor(), idle_watchdog_bridge::run(bus, std::move(on_idle)));
  // The running timer's entry is brought up to date every 15 s of a run, so that an agent that
  // dies without an orderly stop loses at most that much.
  tq_core::async::CancellationToken checkpoint_stop;
  spawn_background(runtime.executor(), timer->run_checkpoints(checkpoint_stop));

  // Cancelled at the signal, so that the collectors' work in progress ends with the stop.
  tq_core::async::CancellationToken stopping;

  // 25. The scheduled sync, first of the jobs.
  const tq_scheduler::Scheduler scheduler(runtime);
  std::vector<std::shared_ptr<tq_scheduler::JobHandle>> jobs;
  jobs.push_back(scheduler.spawn(std::make_shared<IntroducedFirst>(engine, introduced)));

  // 26-27. The collectors, which collect only while tracking is active.
  const tq_collectors::CollectorSetupContext collectors{
      .device_id = device_id,
      .publisher = bus,
      .clock = clock,
      .tracking = tracking,
      .tracked_interval = screenshot_cadence,
      .fidelity = screenshot_fidelity(paths),
      .platform = platform,
      .blocking = runtime.blocking_executor(),
      .stopping = stopping,
  };
  for (auto& job : tq_collectors::start_collectors(scheduler, collectors))
    jobs.push_back(std::move(job));

  // 28.
  register_autostart();

  Agent agent{.listener = std::move(*listener),
              .ipc_executor = runtime.event_loop_executor(),
              .log_guard = std::move(*log_guard),
              .jobs = std::move(jobs),
              .services = std::move(services),
              .odoo = transports.odoo,
              .timer = std::move(timer),
              .checkpoint_stop = checkpoint_stop,
              .clock = clock,
              .bus = bus,
              .persisted = persisted,
              .give_up_persisting = give_up_persisting,
              .stopping = stopping};
  co_return agent;
}

asio::awaitable<std::expected<void, StartupError>> run(Agent agent) {
  const auto executor = co_await asio::this_coro::executor;

  // The listener comes first, so that a request to stop that arrives while the first requests
  // are being served is already an orderly stop.
  auto stop_requests = agentd::detail::StopRequests::install(executor);
  if (!stop_requests) co_return std::unexpected(StartupError(stop_requests.error()));

  // The single instance lasts as long as this process, not as long as the accept loop: a second
  // agent started during the stop would otherwise take up the session beside this one.
  ipc_server::InstanceLock instance = agent.listener.take_instance_lock();
  tq_core::async::CancellationToken shutdown;
  tq_core::async::CancellationToken server_ended;
  asio::co_spawn(agent.ipc_executor ? agent.ipc_executor : executor,
                 ipc_server::serve(std::move(agent.listener), agent.services, shutdown),
                 [server_ended](std::exception_ptr) mutable { server_ended.cancel(); });

  co_await stop_requests->wait();
  const StopDeadline deadline(std::chrono::steady_clock::now() + kStopWaits);
  const std::optional<tq_core::Timestamp> signalled_at =
      agent.clock ? std::optional(agent.clock->now()) : std::nullopt;

  tq_core::log::info(kTarget, "shutdown signal received; stopping gracefully");
  // What the collectors are doing ends now (an activity window with the samples it has), not on
  // its own schedule half a minute later.
  agent.stopping.cancel();
  // The running timer is credited up to the signal, not the wait for the jobs below, which a
  // restart would otherwise count as work.
  agent.checkpoint_stop.cancel();
  if (agent.timer) {
    auto checkpoint = last_checkpoint(agent.timer, signalled_at);
    co_await deadline.wait_for("the running timer's last checkpoint", std::move(checkpoint));
  }
  shutdown.cancel();
  co_await deadline.wait_for("the IPC server", server_ended);
  // Exchanges with the server in flight are abandoned; what they did not get acknowledged stays in
  // the outbox for the next run.
  if (agent.odoo) agent.odoo->shutdown();
  for (auto& job : agent.jobs) {
    auto stopped = shut_down(job);
    co_await deadline.wait_for("a scheduled job", std::move(stopped));
  }
  agent.jobs.clear();

  // What the jobs and requests published until now (the activity window that the stop ended,
  // among others) is stored before the process ends.
  if (agent.bus) {
    agent.bus->close();
    const bool drained =
        co_await deadline.wait_for("storing what was published", agent.persisted, kPersistLimit);
    if (!drained) {
      // Given up, the bridge logs each event it could not store and ends; its lines come before
      // the last one, as long as the rest of the bound allows.
      agent.give_up_persisting.cancel();
      const StopDeadline grace(std::chrono::steady_clock::now() + kPersistGrace);
      co_await grace.wait_for("the events that could not be stored", agent.persisted);
    }
  }
  tq_core::log::info(kTarget, "tolvenar-agentd stopped");
  {
    // Flushes the log writer: the lines above reach the file before the process ends.
    logging::LogGuard released = std::move(agent.log_guard);
  }
  instance.hold_until_exit();
  co_return std::expected<void, StartupError>();
}

}  // namespace tq_agentd::composition
