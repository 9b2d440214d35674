#include "frame.hpp"
#include "records.hpp"

namespace tq_storage::users {
namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO users (id, display_name, email, provider) VALUES (?1, ?2, ?3, ?4)\n"
    "                 ON CONFLICT(id) DO UPDATE SET\n"
    "                    display_name = excluded.display_name,\n"
    "                    email        = excluded.email,\n"
    "                    provider     = excluded.provider";

constexpr std::string_view kGet =
    "SELECT id, display_name, email, provider FROM users WHERE id = ?1";

sqlite::Result<tq_core::User> user_from_row(const sqlite::Row& row) {
  tq_core::User user;
  auto id = read_id<tq_core::UserId>(row, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  user.id = *id;
  for (auto [index, field] : {std::pair{1, &user.display_name}, std::pair{2, &user.email},
                              std::pair{3, &user.provider}}) {
    auto text = row.text(index);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  return user;
}

}  // namespace

tq_core::Result<void> upsert(sqlite::Connection& db, const tq_core::User& user) {
  return as_domain(
      execute(db, kUpsert, user.id.to_string(), user.display_name, user.email, user.provider));
}

tq_core::Result<std::optional<tq_core::User>> get(sqlite::Connection& db, tq_core::UserId id) {
  return as_domain(query_optional(db, kGet, user_from_row, id.to_string()));
}

}  // namespace tq_storage::users
