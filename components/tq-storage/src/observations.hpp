#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tq_core/error.hpp>
#include <tq_core/observations.hpp>
#include <tq_security/crypto.hpp>
#include <tq_storage/repositories.hpp>
#include <tq_storage/sqlite.hpp>

// The observation repository in stages: rows are made (JSON, sealing, identifier texts) and read
// back (opening, JSON, identifiers) by the awaiting side, outside the connection's lock; the
// blocking steps only write and read rows as stored.
namespace tq_storage::observations {

// One row as stored.
struct ObservationRow {
  std::string id;
  std::string collector_id;
  std::string device_id;
  std::int64_t occurred_at_ms = 0;
  std::vector<std::uint8_t> payload;
  bool encrypted = false;
};

// The rows of the observations, in order; nothing when one payload cannot be sealed.
tq_core::Result<std::vector<ObservationRow>> make_rows(
    const tq_security::StorageKey* key, std::span<const tq_core::Observation> observations);

tq_core::Result<tq_core::ObservationPayload> decode_observation_payload(
    const tq_security::StorageKey* key, std::span<const std::uint8_t> payload, bool encrypted);
tq_core::Result<tq_core::Observation> observation_from_row(const ObservationRow& row,
                                                           const tq_security::StorageKey* key);

// Blocking steps.
tq_core::Result<void> insert(sqlite::Connection& db, const std::vector<ObservationRow>& rows);
tq_core::Result<std::vector<ObservationRow>> list(sqlite::Connection& db,
                                                  const ObservationQuery& query);
tq_core::Result<std::uint64_t> purge_before(sqlite::Connection& db, std::int64_t cutoff_ms);
tq_core::Result<std::optional<ObservationRow>> get(sqlite::Connection& db, const tq_core::Uuid& id);

}  // namespace tq_storage::observations
