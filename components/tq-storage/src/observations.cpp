#include "observations.hpp"

#include <limits>

#include "frame.hpp"

namespace tq_storage::observations {
namespace {

using tq_core::DomainError;

constexpr std::string_view kInsert =
    "INSERT INTO observations (id, collector_id, device_id, occurred_at_ms, payload, encrypted)\n"
    "                     VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr std::string_view kSelect =
    "SELECT id, collector_id, device_id, occurred_at_ms, payload, encrypted FROM observations";

constexpr std::string_view kPurge = "DELETE FROM observations WHERE occurred_at_ms < ?1";

sqlite::Result<ObservationRow> row_from(const sqlite::Row& row) {
  ObservationRow out;
  for (auto [index, field] :
       {std::pair{0, &out.id}, std::pair{1, &out.collector_id}, std::pair{2, &out.device_id}}) {
    auto text = row.text(index);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  auto occurred = row.int64(3);
  if (!occurred) return std::unexpected(std::move(occurred.error()));
  auto payload = row.blob(4);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto encrypted = row.boolean(5);
  if (!encrypted) return std::unexpected(std::move(encrypted.error()));
  out.occurred_at_ms = *occurred;
  out.payload = std::move(*payload);
  out.encrypted = *encrypted;
  return out;
}

DomainError encryption_error(std::string reason) {
  return DomainError::dependency_unavailable("storage encryption", std::move(reason));
}

}  // namespace

tq_core::Result<std::vector<ObservationRow>> make_rows(
    const tq_security::StorageKey* key, std::span<const tq_core::Observation> observations) {
  std::vector<ObservationRow> rows;
  rows.reserve(observations.size());
  for (const auto& o : observations) {
    // Writing the payload's JSON cannot fail, so there is no encoding error to report.
    const std::string json = tq_core::payload_to_json(o.payload);
    ObservationRow row{tq_core::fmt_uuid_hyphenated(o.id),
                       tq_core::fmt_uuid_hyphenated(o.collector_id), o.device_id.to_string(),
                       o.occurred_at.unix_millis()};
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    if (key) {
      auto sealed = tq_security::crypto::encrypt(*key, bytes);
      if (!sealed) return std::unexpected(encryption_error("encrypt failed"));
      row.payload = std::move(*sealed);
      row.encrypted = true;
    } else {
      row.payload.assign(bytes.begin(), bytes.end());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

tq_core::Result<tq_core::ObservationPayload> decode_observation_payload(
    const tq_security::StorageKey* key, std::span<const std::uint8_t> payload, bool encrypted) {
  std::vector<std::uint8_t> opened;
  if (encrypted) {
    if (!key)
      return std::unexpected(
          encryption_error("row is encrypted but no encryption key is configured"));
    auto plain = tq_security::crypto::decrypt(*key, payload);
    if (!plain) return std::unexpected(encryption_error("decrypt failed"));
    opened = std::move(*plain);
    payload = opened;
  }
  auto decoded = tq_core::payload_from_json(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!decoded)
    return std::unexpected(DomainError::serialization("failed to decode observation payload: " +
                                                      decoded.error().message()));
  return std::move(*decoded);
}

tq_core::Result<tq_core::Observation> observation_from_row(const ObservationRow& row,
                                                           const tq_security::StorageKey* key) {
  // The payload first: a row with a broken payload reports that, whatever else is wrong.
  auto payload = decode_observation_payload(key, row.payload, row.encrypted);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto id = tq_core::parse_uuid_text(row.id);
  if (!id) return std::unexpected(DomainError::serialization("corrupt observation id"));
  auto collector = tq_core::parse_uuid_text(row.collector_id);
  if (!collector) return std::unexpected(DomainError::serialization("corrupt collector id"));
  auto device = device_id_from_text(row.device_id);
  if (!device) return std::unexpected(std::move(device.error()));
  return tq_core::Observation{*id, *collector, *device,
                              tq_core::Timestamp::from_unix_millis(row.occurred_at_ms),
                              std::move(*payload)};
}

tq_core::Result<void> insert(sqlite::Connection& db, const std::vector<ObservationRow>& rows) {
  // No transaction: each row commits by itself, and the rows before a failing one stay.
  for (const auto& row : rows) {
    auto r = execute(db, kInsert, row.id, row.collector_id, row.device_id, row.occurred_at_ms,
                     sqlite::Blob{row.payload}, std::int64_t{row.encrypted ? 1 : 0});
    if (!r) return std::unexpected(storage_sql_error(std::move(r.error())));
  }
  return {};
}

tq_core::Result<std::vector<ObservationRow>> list(sqlite::Connection& db,
                                                  const ObservationQuery& query) {
  // Only fixed fragments are appended; every value is bound.
  std::string sql(kSelect);
  sql += " WHERE 1=1";
  if (query.since) sql += " AND occurred_at_ms >= :since";
  if (query.until) sql += " AND occurred_at_ms < :until";
  if (query.collector_id) sql += " AND collector_id = :collector_id";
  sql += " ORDER BY occurred_at_ms ASC LIMIT :limit";

  auto run = [&]() -> sqlite::Result<std::vector<ObservationRow>> {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto bind = [&](std::string_view name, const auto& value) -> sqlite::Result<void> {
      auto index = statement->parameter_index(name);
      if (!index) return std::unexpected(std::move(index.error()));
      return statement->bind(*index, value);
    };
    sqlite::Result<void> bound;
    if (query.since) bound = bind(":since", query.since->unix_millis());
    if (bound && query.until) bound = bind(":until", query.until->unix_millis());
    if (bound && query.collector_id)
      bound = bind(":collector_id", tq_core::fmt_uuid_hyphenated(*query.collector_id));
    if (bound)
      bound = bind(":limit", query.limit == 0 ? std::numeric_limits<std::int64_t>::max()
                                              : std::int64_t{query.limit});
    if (!bound) return std::unexpected(std::move(bound.error()));

    std::vector<ObservationRow> rows;
    for (;;) {
      auto more = statement->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return rows;
      auto row = row_from(statement->row());
      if (!row) return std::unexpected(std::move(row.error()));
      rows.push_back(std::move(*row));
    }
  };
  return as_domain(run());
}

tq_core::Result<std::uint64_t> purge_before(sqlite::Connection& db, std::int64_t cutoff_ms) {
  if (auto r = execute(db, kPurge, cutoff_ms); !r)
    return std::unexpected(storage_sql_error(std::move(r.error())));
  return static_cast<std::uint64_t>(db.changes());
}

tq_core::Result<std::optional<ObservationRow>> get(sqlite::Connection& db,
                                                   const tq_core::Uuid& id) {
  const std::string sql = std::string(kSelect) + " WHERE id = ?1";
  return as_domain(query_optional(db, sql, row_from, tq_core::fmt_uuid_hyphenated(id)));
}

}  // namespace tq_storage::observations
