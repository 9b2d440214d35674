#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>

#include "tq_agent_harness/agent_process.hpp"
#include "tq_core/events.hpp"
#include "tq_core/model.hpp"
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

// The kinds of the envelopes waiting in the outbox, oldest first, read while the agent runs.
inline std::vector<std::string> outbox_kinds(const std::filesystem::path& database) {
  auto db = tq_storage::sqlite::Connection::open(database.string());
  if (!db) throw std::runtime_error("could not open the database");
  (void)db->set_busy_timeout(5000);
  auto select = db->prepare("SELECT envelope FROM outbox ORDER BY occurred_at_ms, event_id");
  if (!select) throw std::runtime_error("could not read the outbox");
  std::vector<std::string> kinds;
  for (auto more = select->step(); more && *more; more = select->step()) {
    auto bytes = select->row().blob(0);
    if (!bytes) continue;
    auto envelope = tq_core::EventEnvelope::from_json_bytes(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    kinds.emplace_back(envelope ? tq_core::kEventNames[envelope->event.index()] : "<unreadable>");
  }
  return kinds;
}

}  // namespace tq_system
