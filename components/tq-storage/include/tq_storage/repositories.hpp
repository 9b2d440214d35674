#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include <tq_core/error.hpp>
#include <tq_core/events.hpp>
#include <tq_core/ids.hpp>
#include <tq_core/model.hpp>
#include <tq_core/observations.hpp>
#include <tq_core/time.hpp>
#include <tq_core/uuid.hpp>

// The agent's five views of its local database. Every operation is lazy (nothing happens before
// it is first awaited), runs its database work off the asynchronous workers, commits each
// statement by itself and reports failures as values; none retries or logs. Arguments taken by
// reference are borrowed: the caller keeps them unchanged until the operation completes.
namespace tq_storage {

template <typename T>
using Task = asio::awaitable<tq_core::Result<T>>;

// The people known to this device.
class UserRepository {
 public:
  virtual ~UserRepository() = default;
  // Inserts the user, or replaces the display name, e-mail and provider of a stored id.
  virtual Task<void> upsert(const tq_core::User& user) = 0;
  virtual Task<std::optional<tq_core::User>> get(tq_core::UserId id) = 0;
};

// Sign-ins on this device. A session row is written once and only ever revoked afterwards.
class SessionRepository {
 public:
  virtual ~SessionRepository() = default;
  // Fails when the id is stored already.
  virtual Task<void> insert(const tq_core::Session& session) = 0;
  // Revoked sessions are returned like any other.
  virtual Task<std::optional<tq_core::Session>> get(tq_core::SessionId id) = 0;
  // The device's newest unrevoked session, whatever its expiry; the caller judges that.
  virtual Task<std::optional<tq_core::Session>> active_for_device(tq_core::DeviceId device) = 0;
  // Marks the session revoked; an unknown id is no error.
  virtual Task<void> revoke(tq_core::SessionId id) = 0;
};

// The timer's entries. Durations are kept to the whole second.
class TimeEntryRepository {
 public:
  virtual ~TimeEntryRepository() = default;
  // Fails when the id is stored already.
  virtual Task<void> insert(const tq_core::TimeEntry& entry) = 0;
  // Writes only the end, the duration and the note; NotFound "time entry" when no row has the id.
  virtual Task<void> update(const tq_core::TimeEntry& entry) = 0;
  // Writes only the duration, and only while the entry is open: false when no open entry has the
  // id (it was closed, or is unknown), and nothing is written then.
  virtual Task<bool> record_duration(tq_core::TimeEntryId id, tq_core::WallDuration duration) = 0;
  virtual Task<std::optional<tq_core::TimeEntry>> get(tq_core::TimeEntryId id) = 0;
  // The user's open entry with the latest start.
  virtual Task<std::optional<tq_core::TimeEntry>> active_for_user(tq_core::UserId user) = 0;
  // Milliseconds of the user's closed entries that started in [from, to), each counted whole.
  virtual Task<std::int64_t> completed_total_ms(tq_core::UserId user, tq_core::Timestamp from,
                                                tq_core::Timestamp to) = 0;
};

// The filter of ObservationRepository::list.
struct ObservationQuery {
  std::optional<tq_core::Timestamp> since;  // inclusive
  std::optional<tq_core::Timestamp> until;  // exclusive
  std::optional<tq_core::Uuid> collector_id;
  std::uint32_t limit = 0;  // 0: no limit
};

// The collectors' readings, their payloads sealed under the storage key when there is one.
class ObservationRepository {
 public:
  virtual ~ObservationRepository() = default;
  // Stores the observations in order and stops at the first that fails; the ones before it stay.
  // Nothing is written when a payload cannot be encoded or sealed.
  virtual Task<void> insert(std::span<const tq_core::Observation> observations) = 0;
  // Oldest first; all or nothing.
  virtual Task<std::vector<tq_core::Observation>> list(const ObservationQuery& query) = 0;
  // Deletes the rows older than the cutoff and answers how many went.
  virtual Task<std::uint64_t> purge_before(tq_core::Timestamp cutoff) = 0;
  virtual Task<std::optional<tq_core::Observation>> get(tq_core::Uuid id) = 0;
};

// One leased outbox entry.
struct OutboxEntry {
  tq_core::EventEnvelope envelope;
  tq_core::Timestamp next_attempt_at;  // when it became due
  std::uint32_t attempts = 0;          // failed deliveries so far

  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

// The durable queue of events waiting for upload. Leasing claims nothing: an entry leaves the
// queue only when deleted, and is leased again by every lease until then.
class OutboxRepository {
 public:
  virtual ~OutboxRepository() = default;
  // Queues the envelope, due at once (at its occurred_at). Fails when its event id is queued.
  virtual Task<void> enqueue(tq_core::EventEnvelope envelope) = 0;
  // At most `limit` entries due at or before `now`, earliest due first. An entry whose stored
  // form cannot be read is set aside instead of failing the lease: it stays queued and counted,
  // is logged once, and is not leased again by this process.
  virtual Task<std::vector<OutboxEntry>> lease_due(tq_core::Timestamp now, std::uint32_t limit) = 0;
  // Removes the entries with one statement; unknown ids are ignored, an empty list touches
  // nothing.
  virtual Task<void> delete_entries(std::span<const tq_core::Uuid> event_ids) = 0;
  // Counts one more failed attempt and moves the due time; an unknown id is no error.
  virtual Task<void> reschedule(tq_core::Uuid event_id, tq_core::Timestamp next_attempt_at) = 0;
  // Every queued entry, due or not.
  virtual Task<std::uint64_t> pending_count() = 0;
};

}  // namespace tq_storage
