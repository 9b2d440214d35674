#include "tq_agentd/storage_key.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "tq_core/log.hpp"
#include "tq_core/testing/async.hpp"
#include "tq_core/uuid.hpp"
#include "tq_security/os_secret_store.hpp"
#include "tq_security/testing/memory_secret_store.hpp"
#include "tq_security/testing/secret_service.hpp"

namespace tq_agentd::storage_key {
namespace {

using tq_core::testing::run;
using Kind = tq_core::DomainError::Kind;

constexpr std::string_view kGenerated =
    "generated a new local storage encryption key and stored it in the OS credential store";
constexpr std::string_view kLoaded = "local storage key loaded from the OS credential store";

std::vector<std::uint8_t> bytes_of(const tq_security::StorageKey& key) {
  return {key.bytes().begin(), key.bytes().end()};
}

// Against the real Secret Service (run under scripts/with-test-services), each test under a
// service name of its own.
class StorageKeyTest : public ::testing::Test {
 protected:
  StorageKeyTest()
      : store_(std::make_shared<tq_security::OsSecretStore>(
            pool_.get_executor(),
            "com.tolvenar.orlune.test." + tq_core::fmt_uuid_hyphenated(tq_core::new_uuid_v7()))) {}

  std::optional<std::string> stored_text() const {
    return tq_security::testing::stored_text(store_->service(), std::string(kEntryName));
  }

  asio::thread_pool pool_{2};
  std::shared_ptr<tq_security::OsSecretStore> store_;
  tq_core::log::ScopedCapture log_;
};

TEST_F(StorageKeyTest, FirstStartStoresANewKeyAndLaterStartsLoadIt) {
  auto first = run(load_or_create(store_));
  ASSERT_TRUE(first) << first.error().to_string();
  const auto text = stored_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 44u);
  EXPECT_TRUE(text->ends_with("=") && !text->ends_with("=="));

  const auto generated = log_->with_message(kGenerated);
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(generated[0].level, tq_core::log::Level::Info);
  EXPECT_EQ(generated[0].target, "tq_agentd::storage_key");
  EXPECT_TRUE(generated[0].fields.empty());
  EXPECT_EQ(log_->count(kLoaded), 0u);

  log_->clear();
  auto second = run(load_or_create(store_));
  ASSERT_TRUE(second);
  EXPECT_EQ(bytes_of(*second), bytes_of(*first));
  EXPECT_EQ(stored_text(), text);
  EXPECT_EQ(log_->count(kGenerated), 0u);
  const auto loaded = log_->with_message(kLoaded);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].level, tq_core::log::Level::Debug);
}

TEST_F(StorageKeyTest, AnEntryOfAnotherLengthIsRefusedAndLeftAsItIs) {
  for (std::size_t n : {16u, 0u, 33u}) {
    const std::vector<std::uint8_t> value(n, 0x5a);
    ASSERT_TRUE(run(store_->set(std::string(kEntryName), value)));
    const auto before = stored_text();

    auto key = run(load_or_create(store_));
    ASSERT_FALSE(key) << n;
    EXPECT_EQ(key.error().kind(), Kind::DependencyUnavailable);
    EXPECT_EQ(key.error().to_string(),
              "dependency 'storage encryption' unavailable: the OS credential store holds " +
                  std::to_string(n) +
                  " bytes under 'local-storage-key', but a key is 32. Refusing to continue: "
                  "something else wrote that entry, and overwriting it would make every "
                  "already-encrypted row unreadable.");
    EXPECT_EQ(stored_text(), before) << n;
  }
  EXPECT_EQ(log_->count(kGenerated), 0u);
}

TEST_F(StorageKeyTest, ACorruptEntryIsTheStoresErrorAndLeftAsItIs) {
  ASSERT_TRUE(tq_security::testing::plant_secret(store_->service(), std::string(kEntryName),
                                                 "not base64!"));
  auto key = run(load_or_create(store_));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), Kind::Serialization);
  EXPECT_EQ(stored_text(), "not base64!");
}

TEST(StorageKeyStoreFailures, AreReturnedUnchangedAndWriteOrLogNothing) {
  tq_core::log::ScopedCapture log;
  const auto failure = tq_core::DomainError::dependency_unavailable("os secret store", "locked");

  auto unreadable = std::make_shared<tq_security::testing::MemorySecretStore>();
  unreadable->fail_get(failure);
  auto got = run(load_or_create(unreadable));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), failure);
  EXPECT_EQ(unreadable->set_calls(), 0u);

  auto unwritable = std::make_shared<tq_security::testing::MemorySecretStore>();
  unwritable->fail_set(failure);
  auto set = run(load_or_create(unwritable));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), failure);
  EXPECT_EQ(unwritable->set_calls(), 1u);
  EXPECT_FALSE(unwritable->peek(std::string(kEntryName)));

  EXPECT_TRUE(log->records().empty());
}

}  // namespace
}  // namespace tq_agentd::storage_key
