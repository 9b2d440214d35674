#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <tq_core/diag.hpp>
#include <tq_storage/sqlite.hpp>

namespace tq_storage {

// Why the database could not be opened and brought up to date. Its cause is the SQLite error.
class StorageError {
 public:
  struct Open {
    std::string path;  // display form
    sqlite::Error source;
    friend bool operator==(const Open&, const Open&) = default;
  };
  struct Migration {
    std::uint32_t version;  // 0: before any migration (the bookkeeping table)
    sqlite::Error source;
    friend bool operator==(const Migration&, const Migration&) = default;
  };

  StorageError(Open open) : v_(std::move(open)) {}
  StorageError(Migration migration) : v_(std::move(migration)) {}

  const Open* open() const { return std::get_if<Open>(&v_); }
  const Migration* migration() const { return std::get_if<Migration>(&v_); }
  const sqlite::Error& source() const;

  // "failed to open database at {path}: {source}" or "migration {version} failed: {source}"
  std::string to_string() const;
  void debug(tq_core::diag::Formatter& f) const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  std::variant<Open, Migration> v_;
};

}  // namespace tq_storage
