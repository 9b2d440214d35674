#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/thread_pool.hpp>

#include "tq_agent_harness/agent_process.hpp"
#include "tq_core/events.hpp"
#include "tq_core/model.hpp"
#include "tq_core/observations.hpp"
#include "tq_core/testing/async.hpp"
#include "tq_security/crypto.hpp"
#include "tq_storage/sqlite.hpp"
#include "tq_storage/storage.hpp"
#include "tq_system/agent_secrets.hpp"

// The agent's database and identity files as a test prepares or inspects them.
namespace tq_system {

// The storage key the seeding helpers plant: 32 bytes of 0x11, and its Base64 text.
inline constexpr std::string_view kSeedKeyBase64 = "ERERERERERERERERERERERERERERERERERERERERERE=";
inline std::shared_ptr<const tq_security::StorageKey> seed_key() {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(0x11);
  return std::make_shared<const tq_security::StorageKey>(std::span<const std::uint8_t, 32>(bytes));
}

struct SeededSession {
  tq_core::DeviceId device_id;
  tq_core::User user;
  tq_core::Session session;
};

// Prepares a home as an earlier agent run would have left it with a user signed in: the
// device-id file, the storage key in the credential store, and the database with the user and
// an unrevoked session without expiry. The next agent start restores that session.
inline SeededSession seed_signed_in_user(const tq_agent_harness::AgentHome& home,
                                         std::string display_name = "Ada Lovelace") {
  SeededSession seeded{
      tq_core::DeviceId::generate(),
      {tq_core::UserId::generate(), std::move(display_name), "ada@example.test", "mock"},
      {}};
  seeded.session = {tq_core::SessionId::generate(), seeded.user.id, seeded.device_id,
                    tq_core::SystemClock().now(),   std::nullopt,   false};

  std::filesystem::create_directories(home.data_dir());
  std::ofstream(home.data_dir() / "device-id") << seeded.device_id.to_string();
  if (!plant_agent_secret(kStorageKeyEntry, kSeedKeyBase64))
    throw std::runtime_error("could not plant the storage key");

  asio::thread_pool pool(1);
  auto opened = tq_core::testing::run(
      tq_storage::Storage::open(pool.get_executor(), home.database_path(), seed_key()));
  if (!opened) throw std::runtime_error(opened.error().to_string());
  const auto storage = *opened;
  auto user_stored = tq_core::testing::run(storage->upsert(seeded.user));
  auto session_stored = tq_core::testing::run(storage->insert(seeded.session));
  if (!user_stored || !session_stored) throw std::runtime_error("could not seed the session");
  return seeded;
}

inline tq_storage::sqlite::Connection open_database(const std::filesystem::path& database) {
  auto db = tq_storage::sqlite::Connection::open(database.string());
  if (!db) throw std::runtime_error("could not open the database");
  (void)db->set_busy_timeout(5000);
  return std::move(*db);
}

inline std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The envelopes waiting in the outbox, oldest first, read while the agent runs; none for one
// that cannot be read.
inline std::vector<std::optional<tq_core::EventEnvelope>> outbox_envelopes(
    const std::filesystem::path& database) {
  auto db = open_database(database);
  auto select = db.prepare("SELECT envelope FROM outbox ORDER BY occurred_at_ms, event_id");
  if (!select) throw std::runtime_error("could not read the outbox");
  std::vector<std::optional<tq_core::EventEnvelope>> envelopes;
  for (auto more = select->step(); more && *more; more = select->step()) {
    std::optional<tq_core::EventEnvelope> readable;
    if (auto bytes = select->row().blob(0)) {
      if (auto envelope = tq_core::EventEnvelope::from_json_bytes(as_text(*bytes)))
        readable = std::move(*envelope);
    }
    envelopes.push_back(std::move(readable));
  }
  return envelopes;
}

// The kinds of the envelopes waiting in the outbox, oldest first, read while the agent runs.
inline std::vector<std::string> outbox_kinds(const std::filesystem::path& database) {
  std::vector<std::string> kinds;
  for (const auto& envelope : outbox_envelopes(database))
    kinds.emplace_back(envelope ? tq_core::kEventNames[envelope->event.index()] : "<unreadable>");
  return kinds;
}

// One row of time_entries as stored.
struct StoredEntry {
  std::string id;
  std::int64_t started_at_ms = 0;
  std::optional<std::int64_t> ended_at_ms;
  std::int64_t duration_ms = 0;
};

// Every time entry, oldest first, read while the agent runs.
inline std::vector<StoredEntry> time_entries(const std::filesystem::path& database) {
  auto db = open_database(database);
  auto select = db.prepare(
      "SELECT id, started_at_ms, ended_at_ms, duration_ms FROM time_entries ORDER BY "
      "started_at_ms");
  if (!select) throw std::runtime_error("could not read the time entries");
  std::vector<StoredEntry> rows;
  for (auto more = select->step(); more && *more; more = select->step()) {
    const auto& row = select->row();
    rows.push_back({row.text(0).value_or(""), row.int64(1).value_or(0),
                    row.optional_int64(2).value_or(std::nullopt), row.int64(3).value_or(0)});
  }
  return rows;
}

// One row of the observations table as stored, and its payload opened with the seeded key.
struct StoredObservation {
  std::string id;
  std::int64_t occurred_at_ms = 0;
  bool encrypted = false;
  std::size_t blob_bytes = 0;
  std::optional<std::string> json;  // none when the blob does not open with the key
  std::optional<tq_core::ObservationPayload> payload;  // none when the JSON is not a payload
};

// Every stored observation, oldest first, read while the agent runs.
inline std::vector<StoredObservation> stored_observations(const std::filesystem::path& database) {
  auto db = open_database(database);
  auto select = db.prepare(
      "SELECT id, occurred_at_ms, encrypted, payload FROM observations ORDER BY occurred_at_ms");
  if (!select) throw std::runtime_error("could not read the observations");
  const auto key = seed_key();
  std::vector<StoredObservation> rows;
  for (auto more = select->step(); more && *more; more = select->step()) {
    const auto& row = select->row();
    StoredObservation stored;
    stored.id = row.text(0).value_or("");
    stored.occurred_at_ms = row.int64(1).value_or(0);
    stored.encrypted = row.boolean(2).value_or(false);
    const auto blob = row.blob(3).value_or(std::vector<std::uint8_t>{});
    stored.blob_bytes = blob.size();
    if (auto opened = tq_security::crypto::decrypt(*key, blob)) {
      stored.json = std::string(as_text(*opened));
      if (auto payload = tq_core::payload_from_json(*stored.json))
        stored.payload = std::move(*payload);
    }
    rows.push_back(std::move(stored));
  }
  return rows;
}

}  // namespace tq_system
