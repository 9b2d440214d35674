#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tq_bus/event_bus.hpp"
#include "tq_core/async/mutex.hpp"
#include "tq_core/error.hpp"
#include "tq_core/ids.hpp"
#include "tq_core/time.hpp"
#include "tq_scheduler/scheduler.hpp"
#include "tq_storage/repositories.hpp"
#include "tq_sync/backoff.hpp"
#include "tq_sync/payload.hpp"
#include "tq_sync/transport.hpp"

namespace tq_security {
class StorageKey;
}

namespace tq_sync {

// Moves the outbox to the server. A run announces itself (SyncRequested), checks the transport,
// then in batches leases the due entries, encodes and delivers them one by one, deletes the
// delivered ones in groups (one statement per group of at most kDeleteGroup, and no later than a
// second after the first of a group was delivered, or at once behind a slow delivery) and
// postpones each failed one by the back-off. A connection that fails
// ends the run: the entry that was on its way is postponed (one that never left stays due) and
// the rest are left to the next run. It ends with SyncCompleted, or SyncFailed when the transport
// was unreachable or nothing offered got through.
//
// Runs never overlap: a run asked for while another is in progress waits for it to end and then
// runs with its own trigger and events. So no entry is offered twice at once, and a failed entry
// is postponed once per failure.
//
// The engine is also the scheduled job "sync-engine", whose runs carry the trigger "scheduled".
class SyncEngine final : public tq_scheduler::Job {
 public:
  static constexpr std::uint32_t kDefaultBatchSize = 200;
  static constexpr std::uint32_t kMaxBatchesPerRun = 512;
  // Delivered entries are deleted once this many are waiting, or once the first of them has
  // waited this long, whichever comes first.
  static constexpr std::size_t kDeleteGroup = 20;
  static constexpr std::int64_t kDeleteAfterMs = 1000;
  static constexpr std::string_view kJobName = "sync-engine";

  // Turns one entry into a payload; encode_payload unless a test says otherwise.
  using Encoder = std::function<tq_core::Result<SyncPayload>(
      const tq_core::EventEnvelope&, tq_core::DeviceId, std::uint64_t sequence,
      const tq_security::StorageKey* sync_key)>;

  struct Options {
    tq_scheduler::Schedule schedule = tq_scheduler::EveryWithJitter{
        tq_core::WallDuration::from_secs(300), tq_core::WallDuration::from_secs(30)};
    BackoffPolicy backoff = BackoffPolicy::agent_default();
    std::uint32_t batch_size = kDefaultBatchSize;
    // Seals every payload when present. The agent configures none.
    std::shared_ptr<const tq_security::StorageKey> sync_key;
    Encoder encoder;
  };

  SyncEngine(tq_core::DeviceId device_id, std::shared_ptr<tq_storage::OutboxRepository> outbox,
             std::shared_ptr<SyncTransport> transport,
             std::shared_ptr<tq_bus::EventPublisher> publisher,
             std::shared_ptr<const tq_core::Clock> clock, Options options);
  SyncEngine(tq_core::DeviceId device_id, std::shared_ptr<tq_storage::OutboxRepository> outbox,
             std::shared_ptr<SyncTransport> transport,
             std::shared_ptr<tq_bus::EventPublisher> publisher,
             std::shared_ptr<const tq_core::Clock> clock);

  // One run, named by its trigger ("scheduled", "manual", "immediate"). The number of entries
  // delivered and deleted; an error only when the outbox could not be read or the delivered
  // entries could not be deleted (then no closing event is published). An unreachable transport
  // is a success with 0 and a SyncFailed event.
  asio::awaitable<tq_core::Result<std::uint32_t>> run_once(std::string trigger);

  // The job: "sync-engine", the schedule given at construction, and run_once("scheduled") without
  // its count.
  std::string name() const override { return std::string(kJobName); }
  tq_scheduler::Schedule schedule() override { return options_.schedule; }
  asio::awaitable<tq_core::Result<void>> run() override;

  // The payload of one entry with the given sequence number.
  tq_core::Result<SyncPayload> encode_payload(const tq_storage::OutboxEntry& entry,
                                              std::uint64_t sequence) const;

 private:
  struct BatchOutcome {
    std::uint32_t offered = 0;  // entries taken in hand, encoded or not
    std::uint32_t delivered = 0;
    std::optional<tq_core::DomainError> connection_failure;  // ends the run
  };
  asio::awaitable<tq_core::Result<BatchOutcome>> handle_batch(
      std::vector<tq_storage::OutboxEntry> entries, tq_core::Timestamp now);
  // One delete of `ids`, which it empties.
  asio::awaitable<tq_core::Result<void>> delete_delivered(std::vector<tq_core::Uuid>& ids);
  asio::awaitable<void> postpone(const tq_storage::OutboxEntry& entry, tq_core::Timestamp now);
  asio::awaitable<void> publish_sync_event(tq_core::DomainEvent event);

  tq_core::DeviceId device_id_;
  std::shared_ptr<tq_storage::OutboxRepository> outbox_;
  std::shared_ptr<SyncTransport> transport_;
  std::shared_ptr<tq_bus::EventPublisher> publisher_;
  std::shared_ptr<const tq_core::Clock> clock_;
  Options options_;
  std::atomic<std::uint64_t> sequence_{0};
  tq_core::async::AsyncMutex run_lock_;
};

}  // namespace tq_sync
