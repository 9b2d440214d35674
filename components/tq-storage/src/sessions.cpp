#include "frame.hpp"
#include "records.hpp"

namespace tq_storage::sessions {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO sessions (id, user_id, device_id, created_at_ms, expires_at_ms, revoked)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr std::string_view kGet =
    "SELECT id, user_id, device_id, created_at_ms, expires_at_ms, revoked FROM sessions "
    "WHERE id = ?1";

constexpr std::string_view kActiveForDevice =
    "SELECT id, user_id, device_id, created_at_ms, expires_at_ms, revoked FROM sessions\n"
    "                 WHERE device_id = ?1 AND revoked = 0\n"
    "                 ORDER BY created_at_ms DESC\n"
    "                 LIMIT 1";

constexpr std::string_view kRevoke = "UPDATE sessions SET revoked = 1 WHERE id = ?1";

sqlite::Result<tq_core::Session> session_from_row(const sqlite::Row& row) {
  // Every column is read before any identifier is parsed, so a column of the wrong class is
  // reported ahead of a malformed identifier.
  auto id = row.text(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto user_id = row.text(1);
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  auto device_id = row.text(2);
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  auto created = row.int64(3);
  if (!created) return std::unexpected(std::move(created.error()));
  auto expires = row.optional_int64(4);
  if (!expires) return std::unexpected(std::move(expires.error()));
  auto revoked = row.boolean(5);
  if (!revoked) return std::unexpected(std::move(revoked.error()));

  auto sid = tq_core::SessionId::parse(*id);
  if (!sid) return std::unexpected(uuid_column_error(0, row.name(0)));
  auto uid = tq_core::UserId::parse(*user_id);
  if (!uid) return std::unexpected(uuid_column_error(1, row.name(1)));
  auto did = tq_core::DeviceId::parse(*device_id);
  if (!did) return std::unexpected(uuid_column_error(2, row.name(2)));

  tq_core::Session session{*sid, *uid, *did, tq_core::Timestamp::from_unix_millis(*created)};
  if (*expires) session.expires_at = tq_core::Timestamp::from_unix_millis(**expires);
  session.revoked = *revoked;
  return session;
}

std::optional<std::int64_t> millis(const std::optional<tq_core::Timestamp>& t) {
  if (!t) return std::nullopt;
  return t->unix_millis();
}

}  // namespace

tq_core::Result<void> insert(sqlite::Connection& db, const tq_core::Session& session) {
  return as_domain(execute(db, kInsert, session.id.to_string(), session.user_id.to_string(),
                           session.device_id.to_string(), session.created_at.unix_millis(),
                           millis(session.expires_at), std::int64_t{session.revoked ? 1 : 0}));
}

tq_core::Result<std::optional<tq_core::Session>> get(sqlite::Connection& db,
                                                     tq_core::SessionId id) {
  return as_domain(query_optional(db, kGet, session_from_row, id.to_string()));
}

tq_core::Result<std::optional<tq_core::Session>> active_for_device(sqlite::Connection& db,
                                                                   tq_core::DeviceId device) {
  return as_domain(query_optional(db, kActiveForDevice, session_from_row, device.to_string()));
}

tq_core::Result<void> revoke(sqlite::Connection& db, tq_core::SessionId id) {
  return as_domain(execute(db, kRevoke, id.to_string()));
}

}  // namespace tq_storage::sessions
