#pragma once

// Doubles around the sync engine: a publisher that keeps what it is given, an outbox that counts
// and can fail the calls passing through to a real one, and a transport whose deliveries fail or
// wait as a test says.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "tq_bus/event_bus.hpp"
#include "tq_bus/testing/recording_publisher.hpp"
#include "tq_core/async/notify.hpp"
#include "tq_core/testing/async.hpp"
#include "tq_storage/repositories.hpp"
#include "tq_storage/storage.hpp"
#include "tq_sync/engine.hpp"
#include "tq_sync/payload.hpp"
#include "tq_sync/transport.hpp"

namespace tq_sync::testing {

using tq_bus::testing::RecordingPublisher;

// Passes every call to the real outbox; counts them and fails the ones a test names.
class CountingOutbox final : public tq_storage::OutboxRepository {
 public:
  explicit CountingOutbox(std::shared_ptr<tq_storage::OutboxRepository> inner)
      : inner_(std::move(inner)) {}

  tq_storage::Task<void> enqueue(tq_core::EventEnvelope envelope) override {
    co_return co_await inner_->enqueue(std::move(envelope));
  }
  tq_storage::Task<std::vector<tq_storage::OutboxEntry>> lease_due(tq_core::Timestamp now,
                                                                   std::uint32_t limit) override {
    if (++leases == fail_lease_at)
      co_return std::unexpected(tq_core::DomainError::dependency_unavailable("storage", "lease"));
    co_return co_await inner_->lease_due(now, limit);
  }
  tq_storage::Task<void> delete_entries(std::span<const tq_core::Uuid> ids) override {
    deletes.emplace_back(ids.begin(), ids.end());
    if (fail_delete)
      co_return std::unexpected(tq_core::DomainError::dependency_unavailable("storage", "delete"));
    co_return co_await inner_->delete_entries(ids);
  }
  tq_storage::Task<void> reschedule(tq_core::Uuid id, tq_core::Timestamp next) override {
    ++reschedules;
    if (fail_reschedule)
      co_return std::unexpected(
          tq_core::DomainError::dependency_unavailable("storage", "reschedule"));
    co_return co_await inner_->reschedule(id, next);
  }
  tq_storage::Task<std::uint64_t> pending_count() override {
    co_return co_await inner_->pending_count();
  }

  int leases = 0;
  int fail_lease_at = 0;  // the lease call (counted from 1) that fails; 0: none
  bool fail_delete = false;
  bool fail_reschedule = false;
  int reschedules = 0;
  std::vector<std::vector<tq_core::Uuid>> deletes;

 private:
  std::shared_ptr<tq_storage::OutboxRepository> inner_;
};

// Delivers whatever `fails` does not refuse (by the delivery's index, from 0), a refusal being of
// `scope`; while `hold` is set, each delivery first waits for a release. `during` runs in each
// delivery (to move a clock, say).
class ScriptedTransport final : public SyncTransport {
 public:
  asio::awaitable<DeliveryResult> deliver(SyncPayload payload) override {
    const int index = calls++;
    if (during) during(index);
    if (hold) {
      waiting = true;
      co_await release.notified();
      waiting = false;
    }
    if (fails && fails(index))
      co_return std::unexpected(
          DeliveryFailure(tq_core::DomainError::dependency_unavailable("test", "refused"), scope));
    std::lock_guard guard(lock_);
    delivered.push_back(std::move(payload));
    co_return DeliveryReceipt{1, {}};
  }
  asio::awaitable<tq_core::Result<void>> health_check() override {
    co_return tq_core::Result<void>{};
  }

  std::function<bool(int)> fails;
  FailureScope scope = FailureScope::Entry;
  std::function<void(int)> during;
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> waiting{false};
  tq_core::async::Notify release;
  std::mutex lock_;
  std::vector<SyncPayload> delivered;
};

inline const tq_core::Timestamp kStart = *tq_core::Timestamp::from_unix(1'772'357'400, 0);

// A real outbox in a database of its own, a recording publisher and a manual clock one second
// after the entries that enqueue() adds.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest()
      : dir_(std::filesystem::temp_directory_path() /
             ("tq-sync-" + tq_core::fmt_uuid_hyphenated(tq_core::new_uuid_v7()))) {
    std::filesystem::create_directories(dir_);
    auto opened = tq_core::testing::run(
        tq_storage::Storage::open(pool_.get_executor(), dir_ / "tolvenar.db", nullptr));
    if (!opened) throw std::runtime_error(opened.error().to_string());
    storage_ = std::move(*opened);
    outbox_ = std::make_shared<CountingOutbox>(storage_);
  }
  ~EngineTest() override {
    engine_.reset();
    outbox_.reset();
    storage_.reset();
    pool_.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  SyncEngine& engine(std::shared_ptr<SyncTransport> transport, SyncEngine::Options options = {}) {
    engine_ = std::make_unique<SyncEngine>(device_, outbox_, std::move(transport), publisher_,
                                           clock_, std::move(options));
    return *engine_;
  }

  // Entries that occurred at the start, one second before the engine's clock.
  std::vector<tq_core::EventEnvelope> enqueue(int count) {
    tq_core::ManualClock at_start(kStart);
    std::vector<tq_core::EventEnvelope> out;
    for (int i = 0; i < count; ++i) {
      auto e = tq_core::EventEnvelope::make(
          tq_core::events::TimerResumed{tq_core::TimeEntryId::generate()}, device_, at_start);
      EXPECT_TRUE(tq_core::testing::run(storage_->enqueue(e)));
      out.push_back(std::move(e));
    }
    return out;
  }

  // Every entry still queued, due or not.
  std::vector<tq_storage::OutboxEntry> queued() {
    auto all = tq_core::testing::run(storage_->lease_due(
        *tq_core::Timestamp::from_unix(tq_core::Timestamp::kMaxUnixSecs, 0), 1'000'000));
    EXPECT_TRUE(all);
    return *all;
  }

  std::filesystem::path dir_;
  asio::thread_pool pool_{4};
  std::shared_ptr<tq_storage::Storage> storage_;
  std::shared_ptr<CountingOutbox> outbox_;
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
  std::shared_ptr<tq_core::ManualClock> clock_ = std::make_shared<tq_core::ManualClock>(
      *kStart.checked_add(tq_core::WallDuration::from_secs(1)));
  tq_core::DeviceId device_ = tq_core::DeviceId::generate();
  std::unique_ptr<SyncEngine> engine_;
};

}  // namespace tq_sync::testing
