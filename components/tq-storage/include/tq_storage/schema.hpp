#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include <tq_storage/error.hpp>
#include <tq_storage/sqlite.hpp>

namespace tq_storage::schema {

struct Migration {
  std::uint32_t version;
  std::string_view sql;  // one or more statements
};

// The compiled-in migrations in ascending order of version. A file records each one it has
// received in `schema_migrations`; the texts never change once released.
extern const std::array<Migration, 2> MIGRATIONS;

// Brings the schema of a freshly opened connection up to date: every migration above the highest
// recorded version runs in its own transaction and is logged once applied. A file recorded at a
// newer version than this program knows is left untouched. A failing migration is rolled back,
// leaving the earlier ones committed.
std::expected<void, StorageError> migrate(sqlite::Connection& connection);

}  // namespace tq_storage::schema
