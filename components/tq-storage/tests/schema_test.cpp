#include <fstream>
#include <sstream>

#include <tq_core/log.hpp>
#include <tq_storage/schema.hpp>

#include "support.hpp"

namespace tq_storage {
namespace {

using testing::StorageTest;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Schema : public StorageTest {
 protected:
  // Every schema object as SQLite keeps it, in a stable order.
  std::string master() {
    auto c = raw();
    auto statement =
        c.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")
            .value();
    std::string out;
    while (statement.step().value()) {
      auto row = statement.row();
      out += row.text_lossy(0) + " " + row.text_lossy(1) + " on " + row.text_lossy(2) + "\n";
      if (row.type(3) != sqlite::StorageClass::Null) out += row.text_lossy(3) + "\n";
      out += "\n";
    }
    return out;
  }

  std::vector<std::string> recorded() {
    return column("SELECT version FROM schema_migrations ORDER BY version");
  }

  // A file that already received migration 1, as an earlier program left it.
  void make_version_one(const std::string& extra = "") {
    exec(
        "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at_ms INTEGER "
        "NOT NULL);");
    exec(std::string(schema::MIGRATIONS[0].sql) + extra +
         "INSERT INTO schema_migrations VALUES (1, 0);");
  }
};

std::vector<std::string> logged_versions(const tq_core::log::CapturingSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.with_message("applied storage migration")) {
    EXPECT_EQ(r.level, tq_core::log::Level::Info);
    EXPECT_EQ(r.target, "tq_storage::schema");
    out.push_back(r.field("version").value_or("?"));
  }
  return out;
}

TEST_F(Schema, FreshFileMatchesTheGoldenSchemaWithWalAndForeignKeys) {
  tq_core::log::ScopedCapture capture;
  Storage& storage = open();

  const std::string golden = read_file(TQ_STORAGE_GOLDEN_DIR "/schema.txt");
  EXPECT_EQ(master(), golden) << master();
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(logged_versions(*capture), (std::vector<std::string>{"1", "2"}));

  // Foreign-key enforcement belongs to the connection, so ask the storage's own.
  std::string journal, foreign_keys;
  auto r =
      testing::run(storage.with_connection([&](sqlite::Connection& db) -> tq_core::Result<void> {
        auto q = [&](const char* sql) {
          auto s = db.prepare(sql).value();
          EXPECT_TRUE(s.step().value());
          return s.row().text_lossy(0);
        };
        journal = q("PRAGMA journal_mode");
        foreign_keys = q("PRAGMA foreign_keys");
        return {};
      }));
  ASSERT_TRUE(r);
  EXPECT_EQ(journal, "wal");
  EXPECT_EQ(foreign_keys, "1");
}

TEST_F(Schema, AppliesOnlyWhatTheFileHasNotRecorded) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> logged;
    std::vector<std::string> recorded;
  };
  const Case cases[] = {
      {"at version 1", [this] { make_version_one(); }, {"2"}, {"1", "2"}},
      {"at version 2 (reopened)",
       [this] {
         open();
         close();
       },
       {},
       {"1", "2"}},
      {"at version 7, written by a later program",
       [this] {
         exec(
             "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at_ms "
             "INTEGER NOT NULL); INSERT INTO schema_migrations VALUES (7, 0);");
       },
       {},
       {"7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    c.arrange();
    tq_core::log::ScopedCapture capture;
    open();
    EXPECT_EQ(logged_versions(*capture), c.logged);
    EXPECT_EQ(recorded(), c.recorded);
    close();
  }
  // The file at version 7 was opened without a statement of any migration.
  EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE name = 'users'").size(), 0u);
}

TEST_F(Schema, FailuresNameTheStepAndKeepWhatWasCommitted) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
    std::vector<std::string> recorded;
  };
  const Case cases[] = {
      {"migration 2 meets a column that is already there",
       [this] { make_version_one("ALTER TABLE time_entries ADD COLUMN project_id INTEGER;"); },
       "migration 2 failed: duplicate column name: project_id",
       {"1"}},
      {"the recorded version cannot be read",
       [this] {
         exec(
             "CREATE TABLE schema_migrations (version, applied_at_ms); "
             "INSERT INTO schema_migrations VALUES ('x', 0);");
       },
       "migration 0 failed: Invalid column type Text at index: 0, name: COALESCE(MAX(version), "
       "0)",
       {"x"}},
      {"the recorded version does not fit 32 bits",
       [this] {
         exec(
             "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at_ms "
             "INTEGER NOT NULL); INSERT INTO schema_migrations VALUES (4294967296, 0);");
       },
       "migration 0 failed: Integer 4294967296 out of range at index 0",
       {"4294967296"}},
      {"the bookkeeping table cannot be created",
       [this] { exec("CREATE TABLE t (x); CREATE INDEX schema_migrations ON t (x);"); },
       "migration 0 failed: there is already an index named schema_migrations",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    c.arrange();
    auto opened = try_open();
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().migration());
    EXPECT_EQ(opened.error().to_string(), c.text);
    if (!c.recorded.empty()) {
      EXPECT_EQ(recorded(), c.recorded);
    }
  }
  // The failed migration left nothing behind: the next start retries it from a clean state.
  EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE name = 'users'").size(), 0u);
}

TEST_F(Schema, AFileThatCannotBeOpenedReportsItsPath) {
  path_ = dir_ / "missing" / "tolvenar.db";
  auto opened = try_open();
  ASSERT_FALSE(opened);
  ASSERT_TRUE(opened.error().open());
  EXPECT_EQ(opened.error().to_string(), "failed to open database at " + path_.string() +
                                            ": unable to open database file: " + path_.string());
  EXPECT_EQ(tq_core::diag::to_debug_string(opened.error()).rfind("Open { path: ", 0), 0u);
}

TEST_F(Schema, ADamagedFileFailsTheOpenWithSqlitesFindingsAndIsLeftAsItIs) {
  open();
  close();
  // Rows enough for the users table to need pages of its own.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
      "INSERT INTO users SELECT printf('user-%d', i), printf('%0500d', i), 'e', 'p' FROM n;");
  const auto root = column("SELECT rootpage FROM sqlite_master WHERE name = 'users'");
  ASSERT_EQ(root.size(), 1u);
  const long page = std::stol(root[0]);
  {
    // Let the last connection fold the write-ahead log into the file, then spoil the users
    // table's root page: its page type byte says no kind of b-tree page.
    auto c = raw();
    ASSERT_TRUE(c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((page - 1) * 4096);
    file.put('\x7f');
  }
  const std::string bytes = read_file(path_);

  auto opened = try_open();
  ASSERT_FALSE(opened);
  ASSERT_TRUE(opened.error().open());
  const std::string text = opened.error().to_string();
  EXPECT_TRUE(text.starts_with("failed to open database at " + path_.string() +
                               ": the database failed its integrity check (it is left as it is): "))
      << text;
  EXPECT_NE(text.find("Page " + std::to_string(page)), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(opened.error().source().extended_code(), 11) << "SQLITE_CORRUPT";

  EXPECT_EQ(read_file(path_), bytes);
}

TEST_F(Schema, AFileTooDamagedForTheCheckToReadReportsWhatItFound) {
  const struct {
    std::string name;
    std::streamoff offset;  // the byte spoiled
    std::string found;
    int code;
  } cases[] = {
      // The header's magic text: not an SQLite file at all.
      {"not a database", 0, "file is not a database", 26},
      // The schema table's own page: its page type byte says no kind of b-tree page, so no
      // statement, the check among them, can read the schema.
      {"schema unreadable", 100, "database disk image is malformed", 11},
  };
  for (const auto& c : cases) {
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path_.string() + suffix);
    open();
    close();
    {
      auto conn = raw();
      ASSERT_TRUE(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    {
      std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(c.offset);
      file.put('\x7f');
    }
    const std::string bytes = read_file(path_);

    auto opened = try_open();
    ASSERT_FALSE(opened) << c.name;
    ASSERT_TRUE(opened.error().open()) << c.name;
    EXPECT_EQ(opened.error().to_string(),
              "failed to open database at " + path_.string() +
                  ": the database failed its integrity check (it is left as it is): " + c.found)
        << c.name;
    EXPECT_EQ(opened.error().source().extended_code() & 0xff, c.code) << c.name;
    EXPECT_EQ(read_file(path_), bytes) << c.name;
  }
}

}  // namespace
}  // namespace tq_storage
