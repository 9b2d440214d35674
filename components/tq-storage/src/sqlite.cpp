#include "tq_storage/sqlite.hpp"

#include <climits>
#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

namespace tq_storage::sqlite {

std::string_view storage_class_name(StorageClass type) {
  switch (type) {
    case StorageClass::Null:
      return "Null";
    case StorageClass::Integer:
      return "Integer";
    case StorageClass::Real:
      return "Real";
    case StorageClass::Text:
      return "Text";
    case StorageClass::Blob:
      return "Blob";
  }
  return "Null";
}

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += extra + 1;
  }
  return true;
}

// ---- Error -------------------------------------------------------------------------------------

Error Error::sqlite(int extended_code, std::string message) {
  return Error(Kind::Sqlite, extended_code, std::move(message));
}

Error Error::invalid_column_type(int index, std::string_view name, StorageClass found) {
  return Error(Kind::InvalidColumnType, 0,
               fmt::format("Invalid column type {} at index: {}, name: {}",
                           storage_class_name(found), index, name));
}

Error Error::integer_out_of_range(std::int64_t value, int index) {
  return Error(Kind::IntegerOutOfRange, 0,
               fmt::format("Integer {} out of range at index {}", value, index));
}

Error Error::invalid_text(std::string message) {
  return Error(Kind::InvalidText, 0, std::move(message));
}

void Error::debug(tq_core::diag::Formatter& f) const {
  switch (kind_) {
    case Kind::Sqlite:
      tq_core::diag::Struct(f, "Sqlite")
          .field("extended_code", code_)
          .field("message", message_)
          .finish();
      return;
    case Kind::InvalidColumnType:
      tq_core::diag::Tuple(f, "InvalidColumnType").field(message_).finish();
      return;
    case Kind::IntegerOutOfRange:
      tq_core::diag::Tuple(f, "IntegerOutOfRange").field(message_).finish();
      return;
    case Kind::InvalidText:
      tq_core::diag::Tuple(f, "InvalidText").field(message_).finish();
      return;
  }
}

// ---- Row ---------------------------------------------------------------------------------------

int Row::column_count() const {
  return sqlite3_column_count(stmt_);
}

StorageClass Row::type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return StorageClass::Integer;
    case SQLITE_FLOAT:
      return StorageClass::Real;
    case SQLITE_TEXT:
      return StorageClass::Text;
    case SQLITE_BLOB:
      return StorageClass::Blob;
    default:
      return StorageClass::Null;
  }
}

std::string_view Row::name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? std::string_view(name) : std::string_view();
}

Error Row::type_error(int index) const {
  return Error::invalid_column_type(index, name(index), type(index));
}

Result<std::int64_t> Row::int64(int index) const {
  if (type(index) != StorageClass::Integer) return std::unexpected(type_error(index));
  return sqlite3_column_int64(stmt_, index);
}

Result<std::optional<std::int64_t>> Row::optional_int64(int index) const {
  if (type(index) == StorageClass::Null) return std::optional<std::int64_t>();
  auto v = int64(index);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

Result<std::uint32_t> Row::uint32(int index) const {
  auto v = int64(index);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v < 0 || *v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return std::unexpected(Error::integer_out_of_range(*v, index));
  return static_cast<std::uint32_t>(*v);
}

Result<bool> Row::boolean(int index) const {
  auto v = int64(index);
  if (!v) return std::unexpected(std::move(v.error()));
  return *v != 0;
}

Result<std::string> Row::text(int index) const {
  if (type(index) != StorageClass::Text) return std::unexpected(type_error(index));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  std::string value(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  if (!is_utf8(value))
    return std::unexpected(Error::invalid_text(
        fmt::format("Invalid UTF-8 text at index: {}, name: {}", index, name(index))));
  return value;
}

Result<std::optional<std::string>> Row::optional_text(int index) const {
  if (type(index) == StorageClass::Null) return std::optional<std::string>();
  auto v = text(index);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

Result<std::vector<std::uint8_t>> Row::blob(int index) const {
  if (type(index) != StorageClass::Blob) return std::unexpected(type_error(index));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  if (!p) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(p, p + n);
}

std::string Row::text_lossy(int index) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

// ---- Statement ---------------------------------------------------------------------------------

void Statement::Finalize::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

namespace {

// Counts a failure that met a damaged file.
int noted(int extended, std::uint64_t* damage) {
  if (damage != nullptr && (extended & 0xff) == SQLITE_CORRUPT) ++*damage;
  return extended;
}

}  // namespace

Error Statement::last_error(int code) const {
  const int extended = noted(db_ ? sqlite3_extended_errcode(db_) : code, damage_);
  const char* message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  return Error::sqlite(extended, message ? message : sqlite3_errstr(code));
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_.get(), index, value); rc != SQLITE_OK)
    return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  // A text that is not UTF-8 would be stored but could never be read back.
  if (!is_utf8(text))
    return std::unexpected(
        Error::invalid_text(fmt::format("text parameter ?{} is not valid UTF-8", index)));
  if (int rc = sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
      rc != SQLITE_OK)
    return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind(int index, Blob blob) {
  // A null pointer would bind NULL, not an empty BLOB.
  static const std::uint8_t empty = 0;
  const void* data = blob.bytes.empty() ? &empty : blob.bytes.data();
  if (int rc = sqlite3_bind_blob64(stmt_.get(), index, data, blob.bytes.size(), SQLITE_TRANSIENT);
      rc != SQLITE_OK)
    return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind(int index, std::nullopt_t) {
  if (int rc = sqlite3_bind_null(stmt_.get(), index); rc != SQLITE_OK)
    return std::unexpected(last_error(rc));
  return {};
}

Result<int> Statement::parameter_index(std::string_view name) const {
  const std::string owned(name);
  const int index = sqlite3_bind_parameter_index(stmt_.get(), owned.c_str());
  if (index == 0)
    return std::unexpected(
        Error::sqlite(SQLITE_RANGE, fmt::format("invalid parameter name: {}", name)));
  return index;
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

// ---- Connection --------------------------------------------------------------------------------

void Connection::Close::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

Error Connection::last_error(int code) const {
  const char* message = db_ ? sqlite3_errmsg(db_.get()) : nullptr;
  const int extended = noted(db_ ? sqlite3_extended_errcode(db_.get()) : code, damage_.get());
  return Error::sqlite(extended, message ? message : sqlite3_errstr(code));
}

Result<Connection> Connection::open(std::string_view path_utf8) {
  if (!is_utf8(path_utf8))
    return std::unexpected(Error::invalid_text("database path is not valid UTF-8"));
  const std::string path(path_utf8);
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                         SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  static_assert((kFlags & ~SQLITE_OPEN_EXRESCODE) == 0x8046);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, kFlags, nullptr);
  Connection connection(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) {
    const char* message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    const int extended = raw ? sqlite3_extended_errcode(raw) : rc;
    return std::unexpected(Error::sqlite(extended, fmt::format("{}: {}", message, path)));
  }
  return connection;
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
  if (int rc = sqlite3_busy_timeout(db_.get(), milliseconds); rc != SQLITE_OK)
    return std::unexpected(last_error(rc));
  return {};
}

Result<void> Connection::execute_batch(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string owned = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(
      Error::sqlite(noted(sqlite3_extended_errcode(db_.get()), damage_.get()), std::move(owned)));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sql.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(Error::sqlite(SQLITE_TOOBIG, "statement text too long"));
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(db_.get(), raw, damage_.get());
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (!raw) return std::unexpected(Error::sqlite(SQLITE_MISUSE, "empty statement text"));
  return statement;
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_.get());
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_.get()) == 0;
}

}  // namespace tq_storage::sqlite
