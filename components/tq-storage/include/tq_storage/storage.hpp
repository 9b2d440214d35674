#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <tq_security/crypto.hpp>
#include <tq_storage/error.hpp>
#include <tq_storage/repositories.hpp>
#include <tq_storage/sqlite.hpp>

namespace tq_storage {

// The agent's one handle on its database: the single connection and the optional storage key,
// shared by the five repositories it implements.
//
// Every operation runs as one step on a strand of the blocking pool: the strand hands the
// connection to one step at a time, in the order the steps were asked for, and keeps the
// database off the asynchronous workers. A step, once asked for, runs to its end even when its
// caller stops waiting.
class Storage final : public UserRepository,
                      public SessionRepository,
                      public TimeEntryRepository,
                      public ObservationRepository,
                      public OutboxRepository {
  struct Passkey {};

 public:
  // Opens (creating when missing) and migrates the database on the blocking pool. The key, when
  // given, seals observation payloads.
  static asio::awaitable<std::expected<std::shared_ptr<Storage>, StorageError>> open(
      asio::any_io_executor blocking_pool, std::filesystem::path path,
      std::shared_ptr<const tq_security::StorageKey> storage_key);

  // One unit of database work on the locked connection, as one step. Its result, or
  // DependencyUnavailable "storage" ("storage task panicked: ...") when the work throws.
  using Work = std::move_only_function<tq_core::Result<void>(sqlite::Connection&)>;
  asio::awaitable<tq_core::Result<void>> with_connection(Work work);

  // The database path as error texts show it.
  const std::string& path_display() const { return path_display_; }

  // UserRepository
  Task<void> upsert(const tq_core::User& user) override;
  Task<std::optional<tq_core::User>> get(tq_core::UserId id) override;

  // SessionRepository
  Task<void> insert(const tq_core::Session& session) override;
  Task<std::optional<tq_core::Session>> get(tq_core::SessionId id) override;
  Task<std::optional<tq_core::Session>> active_for_device(tq_core::DeviceId device) override;
  Task<void> revoke(tq_core::SessionId id) override;

  // TimeEntryRepository
  Task<void> insert(const tq_core::TimeEntry& entry) override;
  Task<void> update(const tq_core::TimeEntry& entry) override;
  Task<bool> record_duration(tq_core::TimeEntryId id, tq_core::WallDuration duration) override;
  Task<std::optional<tq_core::TimeEntry>> get(tq_core::TimeEntryId id) override;
  Task<std::optional<tq_core::TimeEntry>> active_for_user(tq_core::UserId user) override;
  Task<std::int64_t> completed_total_ms(tq_core::UserId user, tq_core::Timestamp from,
                                        tq_core::Timestamp to) override;

  // ObservationRepository
  Task<void> insert(std::span<const tq_core::Observation> observations) override;
  Task<std::vector<tq_core::Observation>> list(const ObservationQuery& query) override;
  Task<std::uint64_t> purge_before(tq_core::Timestamp cutoff) override;
  Task<std::optional<tq_core::Observation>> get(tq_core::Uuid id) override;

  // OutboxRepository
  Task<void> enqueue(tq_core::EventEnvelope envelope) override;
  Task<std::vector<OutboxEntry>> lease_due(tq_core::Timestamp now, std::uint32_t limit) override;
  Task<void> delete_entries(std::span<const tq_core::Uuid> event_ids) override;
  Task<void> reschedule(tq_core::Uuid event_id, tq_core::Timestamp next_attempt_at) override;
  Task<std::uint64_t> pending_count() override;

  struct Holder;  // the connection, kept alive by every step that uses it
  Storage(Passkey, asio::any_io_executor blocking_pool, std::shared_ptr<Holder> holder,
          std::shared_ptr<const tq_security::StorageKey> storage_key, std::string path_display);
  ~Storage() override;

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<Holder> holder_;
  std::shared_ptr<const tq_security::StorageKey> storage_key_;
  std::string path_display_;

  // Event ids of outbox rows that could not be read back; this process leases them no more.
  // Held only for a copy or an insertion, never across an await.
  std::mutex set_aside_lock_;
  std::set<std::string> set_aside_;

  std::set<std::string> set_aside_snapshot();
  // True when the id was not set aside before.
  bool set_aside(const std::string& event_id);
};

}  // namespace tq_storage
