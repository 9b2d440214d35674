#pragma once

// An agent assembled from the real services behind the real IPC server, on a database file of its
// own and a manual clock, and a client that speaks the framed protocol over the socket.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "tq_agentd/ipc_server.hpp"
#include "tq_agentd/services.hpp"
#include "tq_bus/event_bus.hpp"
#include "tq_core/async/runtime.hpp"
#include "tq_core/uuid.hpp"
#include "tq_ipc/codec.hpp"
#include "tq_ipc/messages.hpp"
#include "tq_security/testing/memory_secret_store.hpp"
#include "tq_storage/sqlite.hpp"
#include "tq_storage/storage.hpp"
#include "tq_sync/engine.hpp"
#include "tq_sync/http_client.hpp"
#include "tq_sync/mock_transport.hpp"
#include "tq_sync/odoo_transport.hpp"

namespace tq_agentd::testing {

using tq_ipc::IpcRequest;
using tq_ipc::IpcResponse;

// Passes every event to the bus and keeps its kind, in publication order.
class RecordingBus final : public tq_bus::EventPublisher {
 public:
  explicit RecordingBus(std::shared_ptr<tq_bus::EventBus> bus) : bus_(std::move(bus)) {}

  asio::awaitable<tq_core::Result<void>> publish(tq_core::EventEnvelope envelope) override {
    {
      std::lock_guard guard(lock_);
      kinds_.push_back(envelope.kind());
    }
    co_return co_await bus_->publish(std::move(envelope));
  }
  std::vector<tq_core::EventKind> kinds() const {
    std::lock_guard guard(lock_);
    return kinds_;
  }
  void clear() {
    std::lock_guard guard(lock_);
    kinds_.clear();
  }

 private:
  std::shared_ptr<tq_bus::EventBus> bus_;
  mutable std::mutex lock_;
  std::vector<tq_core::EventKind> kinds_;
};

// The computer as the device-link page is told of it.
class FixedSystem final : public tq_platform::SystemInfoProbe {
 public:
  tq_platform::SystemSnapshot system_info() override {
    return {"Linux", "6.1", "test-host", 8ull << 30};
  }
};

// One client connection; requests on it are answered one after another.
class Client {
 public:
  explicit Client(const std::filesystem::path& socket_path) : socket_(io_) {
    socket_.connect(asio::local::stream_protocol::endpoint(socket_path.string()));
  }

  IpcResponse call(IpcRequest request) {
    static std::atomic<std::uint64_t> next_id{1};
    const tq_ipc::RequestEnvelope envelope{next_id++, tq_ipc::PROTOCOL_VERSION, std::move(request)};
    const std::string body = tq_ipc::codec::encode_body(envelope);
    const auto n = static_cast<std::uint32_t>(body.size());
    const std::string prefix{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                             static_cast<char>(n >> 8), static_cast<char>(n)};
    asio::write(socket_, asio::buffer(prefix + body));

    unsigned char length[4];
    asio::read(socket_, asio::buffer(length));
    std::string reply(std::size_t{length[0]} << 24 | std::size_t{length[1]} << 16 |
                          std::size_t{length[2]} << 8 | std::size_t{length[3]},
                      '\0');
    asio::read(socket_, asio::buffer(reply));
    auto decoded = tq_ipc::codec::decode_body<tq_ipc::ResponseEnvelope>(reply);
    if (!decoded) throw std::runtime_error(decoded.error().to_string());
    if (decoded->id != envelope.id) throw std::runtime_error("reply to another request");
    return std::move(decoded->response);
  }

 private:
  asio::io_context io_;
  asio::local::stream_protocol::socket socket_;
};

// A running agent. start() and stop() are a process's start and end; the database file and the
// clock outlive them.
class AgentRig {
 public:
  explicit AgentRig(std::string zone = "Europe/Berlin",
                    std::optional<std::string> server_url = std::nullopt,
                    std::chrono::milliseconds manual_sync_wait = kManualSyncWait)
      : server_url_(std::move(server_url)),
        manual_sync_wait_(manual_sync_wait),
        runtime_(tq_core::async::Runtime::Options{.workers = 4, .blocking_threads = 4}),
        dir_(std::filesystem::temp_directory_path() /
             ("tq-services-" + tq_core::fmt_uuid_hyphenated(tq_core::new_uuid_v7()))),
        zone_(std::move(zone)),
        clock_(std::make_shared<tq_core::ManualClock>(
            tq_core::Timestamp::parse_rfc3339("2026-03-02T09:00:00Z").value())),
        deducted_(std::make_shared<tq_app::DeductedSeconds>()) {
    std::filesystem::create_directories(dir_);
    start();
  }
  ~AgentRig() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Builds everything as the composition root does, without restoring a session. With a server
  // URL the agent has an Odoo transport to it (API key "test-api-key", the fake server's).
  void start(std::shared_ptr<tq_storage::TimeEntryRepository> time_entries = nullptr) {
    auto opened =
        runtime_.block_on(tq_storage::Storage::open(runtime_.blocking_executor(), db_path(), {}));
    if (!opened) throw std::runtime_error(opened.error().to_string());
    storage_ = std::move(*opened);
    if (!time_entries) time_entries = storage_;
    bus_ = std::make_shared<tq_bus::EventBus>(1024);
    events_ = std::make_shared<RecordingBus>(bus_);

    auth_ = std::make_shared<tq_app::AuthService>(std::make_shared<tq_app::MockAuthProvider>(),
                                                  storage_, storage_, events_, clock_, device_);
    timer_ = std::make_shared<tq_app::TimerService>(time_entries, events_, clock_, device_);
    tracking_ = std::make_shared<tq_app::TrackingService>(events_, clock_, device_);
    cadence_ = std::make_shared<tq_collectors::TrackedInterval>(tracking_, clock_);
    std::shared_ptr<tq_sync::SyncTransport> transport;
    odoo_.reset();
    if (server_url_) {
      odoo_ = std::make_shared<tq_sync::OdooHttpTransport>(
          tq_sync::OdooSettings{*server_url_, "test-api-key", "test-host", "Linux", "0.1.0",
                                device_},
          std::make_shared<tq_sync::HttpClient>(runtime_.executor()));
      transport = odoo_;
    } else {
      transport = std::make_shared<tq_sync::MockTransport>(clock_);
    }
    auto sync =
        std::make_shared<tq_sync::SyncEngine>(device_, storage_, transport, events_, clock_);
    idle_ = std::make_shared<tq_app::IdleWatchdog>(tracking_, timer_);
    auto health = std::make_shared<tq_app::HealthReporter>(
        timer_, tracking_, storage_, clock_, idle_, time_entries,
        std::make_shared<tq_app::LocalDayZone>(zone_), deducted_);
    services_ = std::make_shared<AgentServices>(AgentServices::Parts{
        .paths = {dir_ / "data", dir_ / "config", dir_ / "data" / "logs", dir_ / "cache"},
        .auth = auth_,
        .timer = timer_,
        .tracking = tracking_,
        .health = health,
        .screenshot_cadence = cadence_,
        .idle = idle_,
        .device_id = device_,
        .sync = sync,
        .odoo = odoo_,
        .secrets = secrets_,
        .system = std::make_shared<FixedSystem>(),
        .manual_sync_wait = manual_sync_wait_});

    auto listener = ipc_server::bind_at(socket_path());
    if (!listener) throw std::runtime_error(listener.error().to_string());
    shutdown_ = tq_core::async::CancellationToken();
    served_ = asio::co_spawn(runtime_.executor(),
                             ipc_server::serve(std::move(*listener), services_, shutdown_),
                             asio::use_future);
  }

  void stop() {
    if (!services_) return;
    shutdown_.cancel();
    served_.get();
    services_.reset();
    if (odoo_) odoo_->shutdown();
    odoo_.reset();
    cadence_.reset();
    idle_.reset();
    tracking_.reset();
    timer_.reset();
    auth_.reset();
    events_.reset();
    bus_.reset();
    storage_.reset();
  }

  void restart() {
    stop();
    start();
  }

  template <typename T>
  T block_on(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }
  void block_on(asio::awaitable<void> task) { runtime_.block_on(std::move(task)); }

  IpcResponse call(IpcRequest request) { return Client(socket_path()).call(std::move(request)); }
  std::string error_of(IpcRequest request) {
    const auto reply = call(std::move(request));
    const auto* error = reply.get_if<IpcResponse::Error>();
    return error ? error->message : "(no error: " + std::string(reply.name()) + ")";
  }
  tq_ipc::HealthReport health() {
    auto reply = call(IpcRequest::GetHealth{});
    const auto* report = reply.get_if<IpcResponse::Health>();
    if (!report) throw std::runtime_error("GetHealth answered " + std::string(reply.name()));
    return *report;
  }

  // A signed-in user of an earlier run, as storage holds it; restore_session() takes it up.
  tq_core::User stored_user(const std::string& name,
                            std::optional<tq_core::Timestamp> expires_at = std::nullopt,
                            bool revoked = false) {
    const tq_core::User user{tq_core::UserId::generate(), name, name + "@example.com", "mock"};
    tq_core::Session session{
        tq_core::SessionId::generate(), user.id, device_, clock_->now(), expires_at, false};
    block_on(storage_->upsert(user)).value();
    block_on(storage_->insert(session)).value();
    if (revoked) block_on(storage_->revoke(session.id)).value();
    return user;
  }
  // As the composition root does it: the device policy follows a restored session.
  void restore_session() {
    if (block_on(services_->restore_session())) block_on(services_->refresh_device_policy());
  }
  // Signed in as a new user of this device; answers the user's id.
  tq_core::UserId signed_in(const std::string& name = "alice") {
    const auto user = stored_user(name);
    restore_session();
    return user.id;
  }

  // Rows of time_entries as (duration_ms, ended_at_ms is null), read past the services.
  struct Row {
    std::int64_t duration_ms;
    bool open;
  };
  std::vector<Row> entry_rows() {
    auto c = tq_storage::sqlite::Connection::open(db_path().string()).value();
    auto statement =
        c.prepare(
             "SELECT duration_ms, ended_at_ms IS NULL FROM time_entries ORDER BY started_at_ms")
            .value();
    std::vector<Row> rows;
    while (statement.step().value())
      rows.push_back({statement.row().int64(0).value(), statement.row().int64(1).value() != 0});
    return rows;
  }
  std::int64_t count(const std::string& sql) {
    auto c = tq_storage::sqlite::Connection::open(db_path().string()).value();
    auto statement = c.prepare(sql).value();
    statement.step().value();
    return statement.row().int64(0).value();
  }

  std::filesystem::path db_path() const { return dir_ / "tolvenar.db"; }
  std::filesystem::path socket_path() const { return dir_ / "agent.sock"; }

  std::optional<std::string> server_url_;

  std::chrono::milliseconds manual_sync_wait_;
  tq_core::async::Runtime runtime_;
  std::filesystem::path dir_;
  std::string zone_;
  std::shared_ptr<tq_core::ManualClock> clock_;
  std::shared_ptr<tq_app::DeductedSeconds> deducted_;
  tq_core::DeviceId device_ = tq_core::DeviceId::generate();
  std::shared_ptr<tq_security::testing::MemorySecretStore> secrets_ =
      std::make_shared<tq_security::testing::MemorySecretStore>();

  std::shared_ptr<tq_storage::Storage> storage_;
  std::shared_ptr<tq_bus::EventBus> bus_;
  std::shared_ptr<RecordingBus> events_;
  std::shared_ptr<tq_app::AuthService> auth_;
  std::shared_ptr<tq_app::TimerService> timer_;
  std::shared_ptr<tq_app::TrackingService> tracking_;
  std::shared_ptr<tq_app::IdleWatchdog> idle_;
  std::shared_ptr<tq_sync::OdooHttpTransport> odoo_;
  std::shared_ptr<tq_collectors::TrackedInterval> cadence_;
  std::shared_ptr<AgentServices> services_;
  tq_core::async::CancellationToken shutdown_;
  std::future<void> served_;
};

}  // namespace tq_agentd::testing
