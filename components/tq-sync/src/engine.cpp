#include "tq_sync/engine.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "tq_core/log.hpp"
#include "tq_core/uuid.hpp"

namespace tq_sync {

namespace {

constexpr std::string_view kTarget = "tq_sync::engine";

// now + seconds, computed in Unix milliseconds with the sum saturating; an instant beyond what a
// Timestamp holds becomes the Unix epoch.
tq_core::Timestamp after_seconds(tq_core::Timestamp now, std::uint64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t add = seconds > static_cast<std::uint64_t>(kMax / 1000)
                               ? kMax
                               : static_cast<std::int64_t>(seconds) * 1000;
  const std::int64_t ms = now.unix_millis();
  const std::int64_t sum = ms > kMax - add ? kMax : ms + add;
  return tq_core::Timestamp::from_unix_millis(sum);
}

}  // namespace

SyncEngine::SyncEngine(tq_core::DeviceId device_id,
                       std::shared_ptr<tq_storage::OutboxRepository> outbox,
                       std::shared_ptr<SyncTransport> transport,
                       std::shared_ptr<tq_bus::EventPublisher> publisher,
                       std::shared_ptr<const tq_core::Clock> clock, Options options)
    : device_id_(device_id),
      outbox_(std::move(outbox)),
      transport_(std::move(transport)),
      publisher_(std::move(publisher)),
      clock_(std::move(clock)),
      options_(std::move(options)) {
  if (!options_.encoder) options_.encoder = &tq_sync::encode_payload;
}

SyncEngine::SyncEngine(tq_core::DeviceId device_id,
                       std::shared_ptr<tq_storage::OutboxRepository> outbox,
                       std::shared_ptr<SyncTransport> transport,
                       std::shared_ptr<tq_bus::EventPublisher> publisher,
                       std::shared_ptr<const tq_core::Clock> clock)
    : SyncEngine(device_id, std::move(outbox), std::move(transport), std::move(publisher),
                 std::move(clock), Options{}) {}

tq_core::Result<SyncPayload> SyncEngine::encode_payload(const tq_storage::OutboxEntry& entry,
                                                        std::uint64_t sequence) const {
  return options_.encoder(entry.envelope, device_id_, sequence, options_.sync_key.get());
}

asio::awaitable<void> SyncEngine::publish_sync_event(tq_core::DomainEvent event) {
  auto envelope = tq_core::EventEnvelope::make(std::move(event), device_id_, *clock_);
  auto published = co_await publisher_->publish(std::move(envelope));
  if (!published) {
    const std::string error = published.error().to_string();
    tq_core::log::warn(kTarget, "failed to publish sync event", {{"error", error}});
  }
}

asio::awaitable<void> SyncEngine::postpone(const tq_storage::OutboxEntry& entry,
                                           tq_core::Timestamp now) {
  const auto next = after_seconds(now, options_.backoff.delay(entry.attempts));
  auto rescheduled = co_await outbox_->reschedule(entry.envelope.event_id, next);
  if (!rescheduled) {
    const std::string error = rescheduled.error().to_string();
    tq_core::log::error(kTarget, "failed to record outbox retry backoff", {{"error", error}});
  }
}

asio::awaitable<tq_core::Result<void>> SyncEngine::delete_delivered(
    std::vector<tq_core::Uuid>& ids) {
  if (ids.empty()) co_return tq_core::Result<void>{};
  auto deleted = co_await outbox_->delete_entries(ids);
  ids.clear();
  co_return deleted;
}

asio::awaitable<tq_core::Result<SyncEngine::BatchOutcome>> SyncEngine::handle_batch(
    std::vector<tq_storage::OutboxEntry> entries, tq_core::Timestamp now) {
  BatchOutcome outcome;
  // Delivered and not yet deleted. Deleted in small groups as the batch goes, so that a process
  // killed in the middle of a slow batch sends little twice.
  std::vector<tq_core::Uuid> delivered;
  std::int64_t first_undeleted_ms = 0;

  for (const auto& entry : entries) {
    ++outcome.offered;
    const std::uint64_t sequence = sequence_.fetch_add(1);
    auto payload = encode_payload(entry, sequence);
    if (!payload) {
      const std::string event_id = tq_core::fmt_uuid_hyphenated(entry.envelope.event_id);
      const std::string error = payload.error().to_string();
      tq_core::log::error(kTarget, "failed to encode outbox entry; skipping",
                          {{"event_id", event_id}, {"error", error}});
      // An entry that cannot be encoded now waits like one that could not be delivered, so that
      // it does not come back in every batch ahead of the entries behind it.
      co_await postpone(entry, now);
      continue;
    }
    const std::int64_t sent_ms = clock_->now().unix_millis();
    auto receipt = co_await transport_->deliver(std::move(*payload));
    if (!receipt) {
      const FailureScope scope = receipt.error().scope;
      // An entry that never left is as good as before and stays due; one that may have been the
      // cause (a time-out on a large entry, say) waits, so that it cannot hold up the others.
      if (scope != FailureScope::Unreachable) co_await postpone(entry, now);
      if (scope != FailureScope::Entry) {
        // Entries behind it would only wait their turn to fail the same way.
        outcome.connection_failure = std::move(receipt.error().error);
        break;
      }
      continue;
    }
    const std::int64_t at_ms = clock_->now().unix_millis();
    if (delivered.empty()) first_undeleted_ms = at_ms;
    delivered.push_back(entry.envelope.event_id);
    ++outcome.delivered;
    // A delivery that took a second says the next one will too: its entry goes at once.
    if (delivered.size() >= kDeleteGroup || at_ms - first_undeleted_ms >= kDeleteAfterMs ||
        at_ms - sent_ms >= kDeleteAfterMs) {
      auto deleted = co_await delete_delivered(delivered);
      if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    }
  }
  auto deleted = co_await delete_delivered(delivered);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return outcome;
}

asio::awaitable<tq_core::Result<std::uint32_t>> SyncEngine::run_once(std::string trigger) {
  auto running = co_await run_lock_.lock();

  // Events are named before they are awaited: g++ 12 would destroy an aggregate temporary made
  // inside the co_await expression twice.
  tq_core::DomainEvent requested = tq_core::events::SyncRequested{std::move(trigger)};
  co_await publish_sync_event(std::move(requested));

  auto health = co_await transport_->health_check();
  if (!health) {
    tq_core::DomainEvent unreachable =
        tq_core::events::SyncFailed{"transport unreachable: " + health.error().to_string(), true};
    co_await publish_sync_event(std::move(unreachable));
    co_return 0u;
  }

  std::uint64_t offered = 0;
  std::uint32_t delivered = 0;
  std::optional<tq_core::DomainError> connection_failure;
  for (std::uint32_t batch = 0; batch < kMaxBatchesPerRun; ++batch) {
    const auto now = clock_->now();
    auto entries = co_await outbox_->lease_due(now, options_.batch_size);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    if (entries->empty()) break;
    auto sent = co_await handle_batch(std::move(*entries), now);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    offered += sent->offered;
    delivered = sent->delivered > std::numeric_limits<std::uint32_t>::max() - delivered
                    ? std::numeric_limits<std::uint32_t>::max()
                    : delivered + sent->delivered;
    if (sent->connection_failure) {
      connection_failure = std::move(sent->connection_failure);
      break;
    }
    if (sent->delivered == 0) break;
  }

  tq_core::DomainEvent outcome = tq_core::events::SyncCompleted{delivered};
  if (connection_failure)
    outcome = tq_core::events::SyncFailed{
        "transport unreachable: " + connection_failure->to_string(), true};
  else if (offered != 0 && delivered == 0)
    outcome = tq_core::events::SyncFailed{
        "all " + std::to_string(offered) + " entries offered failed delivery", true};
  co_await publish_sync_event(std::move(outcome));
  co_return delivered;
}

asio::awaitable<tq_core::Result<void>> SyncEngine::run() {
  auto sent = co_await run_once("scheduled");
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return tq_core::Result<void>{};
}

}  // namespace tq_sync
