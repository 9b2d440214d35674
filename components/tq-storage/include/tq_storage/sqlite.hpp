#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tq_core/diag.hpp>

struct sqlite3;
struct sqlite3_stmt;

// A thin owner of the SQLite C interface. It is the only code of the project that touches a
// `sqlite3*`: one connection, statements prepared from fixed texts, values only ever bound as
// parameters, and column readers that insist on the storage class the caller expects.
namespace tq_storage::sqlite {

enum class StorageClass : std::uint8_t { Null, Integer, Real, Text, Blob };

// "Null", "Integer", "Real", "Text" or "Blob".
std::string_view storage_class_name(StorageClass type);

// A failure of SQLite itself (with its extended result code and its own message) or of this layer
// reading a column. The message is the display text; SQLite's messages pass through unchanged.
class Error {
 public:
  enum class Kind : std::uint8_t { Sqlite, InvalidColumnType, IntegerOutOfRange, InvalidText };

  // SQLite's own failure: its extended result code and message.
  static Error sqlite(int extended_code, std::string message);
  // "Invalid column type {type} at index: {index}, name: {name}"
  static Error invalid_column_type(int index, std::string_view name, StorageClass found);
  // "Integer {value} out of range at index {index}"
  static Error integer_out_of_range(std::int64_t value, int index);
  // A text that is not UTF-8, in a column or in a value handed to this layer.
  static Error invalid_text(std::string message);

  Kind kind() const { return kind_; }
  // SQLite's extended result code; 0 for the failures this layer detects itself.
  int extended_code() const { return code_; }
  const std::string& message() const { return message_; }

  void debug(tq_core::diag::Formatter& f) const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, int code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  Kind kind_;
  int code_;
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;

// A BLOB parameter (a plain span of bytes would be ambiguous with text).
struct Blob {
  std::span<const std::uint8_t> bytes;
};

// The current row of a stepped statement. Valid until the statement steps again or is released.
class Row {
 public:
  int column_count() const;
  StorageClass type(int index) const;
  std::string_view name(int index) const;

  // Each reader accepts exactly one storage class (and NULL for the optional ones); anything
  // else is the invalid-column-type error for that column.
  Result<std::int64_t> int64(int index) const;
  Result<std::optional<std::int64_t>> optional_int64(int index) const;
  Result<std::uint32_t> uint32(int index) const;
  // Any non-zero integer is true.
  Result<bool> boolean(int index) const;
  Result<std::string> text(int index) const;
  Result<std::optional<std::string>> optional_text(int index) const;
  Result<std::vector<std::uint8_t>> blob(int index) const;
  // The column converted to text whatever its class (NULL gives empty); for naming a row in a
  // message when its proper reader has failed.
  std::string text_lossy(int index) const;

 private:
  friend class Statement;
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Error type_error(int index) const;
  sqlite3_stmt* stmt_;
};

// One prepared statement. Parameters are numbered from 1, as `?1`, `?2` in the text.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, Blob blob);
  Result<void> bind(int index, std::nullopt_t);
  template <typename T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }
  // Binds the values to ?1, ?2, ... in order.
  template <typename... Values>
  Result<void> bind_all(const Values&... values) {
    int index = 0;
    Result<void> result;
    ((result = result ? bind(++index, values) : result), ...);
    return result;
  }
  // The index of a named parameter such as ":since"; an error when the text has none.
  Result<int> parameter_index(std::string_view name) const;

  // Runs the statement to its next row: true with a row to read, false when it is done.
  Result<bool> step();
  // Runs the statement to its end, ignoring any rows it returns.
  Result<void> run();
  // Makes the statement ready to run again, its parameters cleared.
  void reset();
  // The current row, after step() answered true.
  Row row() const { return Row(stmt_.get()); }

 private:
  friend class Connection;
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::uint64_t* damage)
      : db_(db), stmt_(stmt), damage_(damage) {}
  Error last_error(int code) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  std::uint64_t* damage_;  // the connection's count
};

// One connection to a database file, closed when released.
class Connection {
 public:
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Opens (creating when missing) read-write, with URI names, without SQLite's own connection
  // mutex and with extended result codes. The caller keeps the connection to one thread at a
  // time. When SQLite cannot open the file, the message is SQLite's followed by ": " and the path.
  static Result<Connection> open(std::string_view path_utf8);

  Result<void> set_busy_timeout(int milliseconds);
  // Runs every statement of a text in order (a migration, a pragma, BEGIN/COMMIT).
  Result<void> execute_batch(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool in_transaction() const;
  // How many calls on this connection and its statements have failed with SQLITE_CORRUPT (in any
  // of its extended forms): compared before and after a step, it tells whether the step met a
  // damaged file, whatever its error became on the way up.
  std::uint64_t damage_count() const { return *damage_; }

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  Error last_error(int code) const;

  std::unique_ptr<sqlite3, Close> db_;
  // Apart from the connection, so that statements keep pointing at it when the connection moves.
  std::unique_ptr<std::uint64_t> damage_ = std::make_unique<std::uint64_t>(0);
};

// Whether a byte sequence is well-formed UTF-8.
bool is_utf8(std::string_view text);

}  // namespace tq_storage::sqlite
