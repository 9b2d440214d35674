#pragma once

// In-memory stand-ins for the bus and the repositories, with failure injection, and a runner that
// drives one coroutine to its end. Each fake operation first yields to the executor, so that
// concurrent callers interleave at every storage step as they would against the real database.

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tq_bus/event_bus.hpp"
#include "tq_bus/testing/recording_publisher.hpp"
#include "tq_core/error.hpp"
#include "tq_core/events.hpp"
#include "tq_core/model.hpp"
#include "tq_storage/repositories.hpp"

namespace tq_app::testing {

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

inline asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

inline tq_core::DomainError storage_down() {
  return tq_core::DomainError::dependency_unavailable("storage", "disk unplugged");
}

using tq_bus::testing::RecordingPublisher;

class FakeTimeEntries final : public tq_storage::TimeEntryRepository {
 public:
  bool fail_insert = false;
  bool fail_get = false;
  bool fail_update = false;

  tq_storage::Task<void> insert(const tq_core::TimeEntry& entry) override {
    co_await yield();
    if (fail_insert) co_return std::unexpected(storage_down());
    std::lock_guard guard(lock_);
    entries_[entry.id] = entry;
    co_return tq_core::Result<void>{};
  }
  tq_storage::Task<void> update(const tq_core::TimeEntry& entry) override {
    co_await yield();
    if (fail_update) co_return std::unexpected(storage_down());
    std::lock_guard guard(lock_);
    auto it = entries_.find(entry.id);
    if (it == entries_.end())
      co_return std::unexpected(
          tq_core::DomainError::not_found("time entry", entry.id.to_string()));
    it->second.ended_at = entry.ended_at;
    it->second.duration = tq_core::WallDuration::from_secs(entry.duration.secs());
    it->second.note = entry.note;
    co_return tq_core::Result<void>{};
  }
  tq_storage::Task<bool> record_duration(tq_core::TimeEntryId id,
                                         tq_core::WallDuration duration) override {
    co_await yield();
    if (fail_update) co_return std::unexpected(storage_down());
    std::lock_guard guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.is_open()) co_return false;
    it->second.duration = tq_core::WallDuration::from_secs(duration.secs());
    co_return true;
  }
  tq_storage::Task<std::optional<tq_core::TimeEntry>> get(tq_core::TimeEntryId id) override {
    co_await yield();
    if (fail_get) co_return std::unexpected(storage_down());
    co_return find(id);
  }
  tq_storage::Task<std::optional<tq_core::TimeEntry>> active_for_user(
      tq_core::UserId user) override {
    co_await yield();
    if (fail_get) co_return std::unexpected(storage_down());
    std::lock_guard guard(lock_);
    std::optional<tq_core::TimeEntry> newest;
    for (const auto& [id, e] : entries_)
      if (e.user_id == user && e.is_open() && (!newest || e.started_at > newest->started_at))
        newest = e;
    co_return newest;
  }
  tq_storage::Task<std::int64_t> completed_total_ms(tq_core::UserId user, tq_core::Timestamp from,
                                                    tq_core::Timestamp to) override {
    co_await yield();
    if (fail_get) co_return std::unexpected(storage_down());
    std::lock_guard guard(lock_);
    std::int64_t total = 0;
    for (const auto& [id, e] : entries_)
      if (e.user_id == user && !e.is_open() && from <= e.started_at && e.started_at < to)
        total += e.duration.to_storage_millis();
    co_return total;
  }

  std::optional<tq_core::TimeEntry> find(tq_core::TimeEntryId id) const {
    std::lock_guard guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<tq_core::TimeEntry> all() const {
    std::lock_guard guard(lock_);
    std::vector<tq_core::TimeEntry> out;
    for (const auto& [id, e] : entries_) out.push_back(e);
    return out;
  }
  void put(tq_core::TimeEntry entry) {
    std::lock_guard guard(lock_);
    entries_[entry.id] = std::move(entry);
  }

 private:
  mutable std::mutex lock_;
  std::map<tq_core::TimeEntryId, tq_core::TimeEntry> entries_;
};

class FakeUsers final : public tq_storage::UserRepository {
 public:
  bool fail = false;

  tq_storage::Task<void> upsert(const tq_core::User& user) override {
    co_await yield();
    if (fail) co_return std::unexpected(storage_down());
    std::lock_guard guard(lock_);
    users_[user.id] = user;
    co_return tq_core::Result<void>{};
  }
  tq_storage::Task<std::optional<tq_core::User>> get(tq_core::UserId id) override {
    co_await yield();
    if (fail) co_return std::unexpected(storage_down());
    std::lock_guard guard(lock_);
    auto it = users_.find(id);
    if (it == users_.end()) co_return std::nullopt;
    co_return it->second;
  }
  std::size_t size() const {
    std::lock_guard guard(lock_);
    return users_.size();
  }

 private:
  mutable std::mutex lock_;
  std::map<tq_core::UserId, tq_core::User> users_;
};

class FakeSessions final : public tq_storage::SessionRepository {
 public:
  bool fail = false;

  tq_storage::Task<void> insert(const tq_core::Session& session) override {
    co_await yield();
    if (fail) co_return std::unexpected(storage_down());
    std::lock_guard guard(lock_);
    sessions_.push_back(session);
    co_return tq_core::Result<void>{};
  }
  tq_storage::Task<std::optional<tq_core::Session>> get(tq_core::SessionId id) override {
    co_await yield();
    if (fail) co_return std::unexpected(storage_down());
    std::lock_guard guard(lock_);
    for (const auto& s : sessions_)
      if (s.id == id) co_return s;
    co_return std::nullopt;
  }
  tq_storage::Task<std::optional<tq_core::Session>> active_for_device(
      tq_core::DeviceId device) override {
    co_await yield();
    if (fail) co_return std::unexpected(storage_down());
    std::lock_guard guard(lock_);
    std::optional<tq_core::Session> newest;
    for (const auto& s : sessions_)
      if (s.device_id == device && !s.revoked && (!newest || s.created_at > newest->created_at))
        newest = s;
    co_return newest;
  }
  tq_storage::Task<void> revoke(tq_core::SessionId id) override {
    co_await yield();
    if (fail) co_return std::unexpected(storage_down());
    std::lock_guard guard(lock_);
    for (auto& s : sessions_)
      if (s.id == id) s.revoked = true;
    co_return tq_core::Result<void>{};
  }

  std::vector<tq_core::Session> all() const {
    std::lock_guard guard(lock_);
    return sessions_;
  }
  void put(tq_core::Session session) {
    std::lock_guard guard(lock_);
    sessions_.push_back(std::move(session));
  }

 private:
  mutable std::mutex lock_;
  std::vector<tq_core::Session> sessions_;
};

// An outbox that only counts.
class FakeOutbox final : public tq_storage::OutboxRepository {
 public:
  std::atomic<std::uint64_t> pending{0};
  std::atomic<bool> fail{false};

  tq_storage::Task<void> enqueue(tq_core::EventEnvelope) override {
    ++pending;
    co_return tq_core::Result<void>{};
  }
  tq_storage::Task<std::vector<tq_storage::OutboxEntry>> lease_due(tq_core::Timestamp,
                                                                   std::uint32_t) override {
    co_return std::vector<tq_storage::OutboxEntry>{};
  }
  tq_storage::Task<void> delete_entries(std::span<const tq_core::Uuid>) override {
    co_return tq_core::Result<void>{};
  }
  tq_storage::Task<void> reschedule(tq_core::Uuid, tq_core::Timestamp) override {
    co_return tq_core::Result<void>{};
  }
  tq_storage::Task<std::uint64_t> pending_count() override {
    co_await yield();
    if (fail) co_return std::unexpected(storage_down());
    co_return pending.load();
  }
};

}  // namespace tq_app::testing
