#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <tq_core/error.hpp>
#include <tq_core/ids.hpp>
#include <tq_core/uuid.hpp>
#include <tq_storage/sqlite.hpp>

// What every repository shares: how failures of the database layer become domain errors, and how
// stored identifier texts are read back.
namespace tq_storage {

// DependencyUnavailable "storage" with the SQLite error's text.
tq_core::DomainError storage_sql_error(sqlite::Error error);
// DependencyUnavailable "storage" for a blocking step that ended abnormally.
tq_core::DomainError storage_join_error(std::string_view description);
// The invalid-column-type error (class Text) for a stored identifier that is not a UUID.
sqlite::Error uuid_column_error(int index, std::string_view name);
// Serialization "corrupt device id" when the text is not a UUID.
tq_core::Result<tq_core::DeviceId> device_id_from_text(std::string_view text);

// Reads a TEXT column holding an identifier; a malformed text is uuid_column_error.
template <typename Id>
sqlite::Result<Id> read_id(const sqlite::Row& row, int index) {
  auto text = row.text(index);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = Id::parse(*text);
  if (!parsed) return std::unexpected(uuid_column_error(index, row.name(index)));
  return *parsed;
}

// Prepares a statement and binds ?1, ?2, ... in order.
template <typename... Values>
sqlite::Result<sqlite::Statement> prepare_bound(sqlite::Connection& connection,
                                                std::string_view sql, const Values&... values) {
  auto statement = connection.prepare(sql);
  if (!statement) return statement;
  if (auto r = statement->bind_all(values...); !r) return std::unexpected(std::move(r.error()));
  return statement;
}

// Maps an error of the database layer to storage_sql_error.
template <typename T>
tq_core::Result<T> as_domain(sqlite::Result<T> result) {
  if (!result) return std::unexpected(storage_sql_error(std::move(result.error())));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// Runs a statement that returns no rows.
template <typename... Values>
sqlite::Result<void> execute(sqlite::Connection& connection, std::string_view sql,
                             const Values&... values) {
  auto statement = prepare_bound(connection, sql, values...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->run();
}

// The first result row read with `map` (Row -> sqlite::Result<T>), or none without a row.
template <typename Map, typename... Values>
auto query_optional(sqlite::Connection& connection, std::string_view sql, Map map,
                    const Values&... values)
    -> sqlite::Result<
        std::optional<typename std::invoke_result_t<Map&, const sqlite::Row&>::value_type>> {
  using T = typename std::invoke_result_t<Map&, const sqlite::Row&>::value_type;
  auto statement = prepare_bound(connection, sql, values...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(std::move(has_row.error()));
  if (!*has_row) return std::optional<T>();
  auto value = map(statement->row());
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace tq_storage
