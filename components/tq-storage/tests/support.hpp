#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <tq_core/uuid.hpp>
#include <tq_storage/sqlite.hpp>
#include <tq_storage/storage.hpp>

#include "tq_core/testing/async.hpp"

namespace tq_storage::testing {

using tq_core::testing::run;

// A database file in a folder of its own, opened on a blocking pool of its own.
class StorageTest : public ::testing::Test {
 protected:
  StorageTest()
      : dir_(std::filesystem::temp_directory_path() /
             ("tq-storage-" + tq_core::fmt_uuid_hyphenated(tq_core::new_uuid_v7()))),
        path_(dir_ / "tolvenar.db") {
    std::filesystem::create_directories(dir_);
  }
  ~StorageTest() override {
    storage_.reset();
    pool_.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::expected<std::shared_ptr<Storage>, StorageError> try_open(
      std::shared_ptr<const tq_security::StorageKey> key = nullptr) {
    return run(Storage::open(pool_.get_executor(), path_, std::move(key)));
  }
  Storage& open(std::shared_ptr<const tq_security::StorageKey> key = nullptr) {
    auto opened = try_open(std::move(key));
    if (!opened) throw std::runtime_error(opened.error().to_string());
    storage_ = std::move(*opened);
    return *storage_;
  }
  // Closes the handle; the connection goes once no step holds it.
  void close() { storage_.reset(); }

  // A second connection to the same file, for arranging and inspecting rows directly. It waits
  // for a lock as the storage's own connection does: a closed storage's connection goes on a pool
  // thread after close() has returned, and its last act (the write-ahead log's checkpoint) holds
  // the file for a moment.
  sqlite::Connection raw() {
    auto c = sqlite::Connection::open(path_.string());
    if (!c) throw std::runtime_error(c.error().message());
    if (auto r = c->set_busy_timeout(5000); !r) throw std::runtime_error(r.error().message());
    return std::move(*c);
  }
  void exec(const std::string& sql) {
    auto c = raw();
    if (auto r = c.execute_batch(sql); !r) throw std::runtime_error(r.error().message());
  }
  // The first column of every row of a query, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    auto c = raw();
    auto statement = c.prepare(sql);
    if (!statement) throw std::runtime_error(statement.error().message());
    std::vector<std::string> out;
    while (statement->step().value()) {
      auto row = statement->row();
      out.push_back(row.type(0) == sqlite::StorageClass::Null ? "NULL" : row.text_lossy(0));
    }
    return out;
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  asio::thread_pool pool_{4};
  std::shared_ptr<Storage> storage_;
};

}  // namespace tq_storage::testing
