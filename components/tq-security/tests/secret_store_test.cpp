#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "tq_core/testing/async.hpp"
#include "tq_core/uuid.hpp"
#include "tq_security/os_secret_store.hpp"
#include "tq_security/testing/secret_service.hpp"

// These tests talk to a real Secret Service; run them under scripts/with-test-services.
namespace tq_security {
namespace {

using tq_core::testing::run;
using Kind = tq_core::DomainError::Kind;

class SecretStoreTest : public ::testing::Test {
 protected:
  // A service of its own per test, so that tests running side by side never share an entry.
  SecretStoreTest()
      : store_(pool_.get_executor(), "com.tolvenar.orlune.test." +
                                         tq_core::fmt_uuid_hyphenated(tq_core::new_uuid_v7())) {}

  std::optional<std::string> raw_text(const std::string& entry) {
    return testing::stored_text(store_.service(), entry);
  }
  void plant(const std::string& entry, std::string_view bytes,
             const char* content_type = "text/plain") {
    ASSERT_TRUE(testing::plant_secret(store_.service(), entry, bytes, content_type));
  }

  static std::vector<std::uint8_t> bytes_of(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(0xa0 + i);
    return v;
  }

  asio::thread_pool pool_{2};
  OsSecretStore store_;
};

TEST_F(SecretStoreTest, StoresBase64TextAndReadsTheBytesBack) {
  struct Case {
    std::size_t bytes;
    std::size_t chars;
    std::size_t padding;
  };
  for (const Case c : {Case{30, 40, 0}, Case{31, 44, 2}, Case{32, 44, 1}, Case{0, 0, 0}}) {
    const std::string entry = "size-" + std::to_string(c.bytes);
    const auto value = bytes_of(c.bytes);
    ASSERT_TRUE(run(store_.set(entry, value))) << c.bytes;

    const auto text = raw_text(entry);
    ASSERT_TRUE(text) << c.bytes;
    EXPECT_EQ(text->size(), c.chars);
    EXPECT_EQ(text->size() - text->find_last_not_of('=') - 1, c.padding) << *text;

    auto back = run(store_.get(entry));
    ASSERT_TRUE(back && *back) << c.bytes;
    EXPECT_EQ(std::vector<std::uint8_t>((*back)->begin(), (*back)->end()), value);
  }
  EXPECT_EQ(raw_text("size-32"), "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr8=");

  // A second set replaces the first value.
  ASSERT_TRUE(run(store_.set("size-32", bytes_of(3))));
  EXPECT_EQ(raw_text("size-32"), "oKGi");
}

TEST_F(SecretStoreTest, MissingEntryIsNoneAndRemovingItSucceeds) {
  auto missing = run(store_.get("never-stored"));
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(run(store_.remove("never-stored")));

  ASSERT_TRUE(run(store_.set("short-lived", bytes_of(4))));
  ASSERT_TRUE(run(store_.remove("short-lived")));
  EXPECT_EQ(raw_text("short-lived"), std::nullopt);
  auto gone = run(store_.get("short-lived"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(SecretStoreTest, NonCanonicalTextIsACorruptEntryAndStaysAsItIs) {
  const std::string valid = "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr8=";
  const std::string stray_bits = valid.substr(0, 42) + "9=";  // '9' is 61, not a multiple of 4
  const std::vector<std::string> texts = {
      valid.substr(0, 43),                            // a "=" missing
      valid + "=",                                    // one too many
      valid.substr(0, 40) + "\n" + valid.substr(40),  // a line break
      "oKGi-6Sl",
      "oKGi_6Sl",  // the URL-safe alphabet
      "oK=i",
      "====",  // padding out of place
      stray_bits,
      "oKG=",  // bits that carry no data
  };
  for (const std::string& text : texts) {
    plant("corrupt", text);
    auto got = run(store_.get("corrupt"));
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().kind(), Kind::Serialization) << text;
    EXPECT_TRUE(
        got.error().to_string().starts_with("serialization error: corrupt secret store "
                                            "entry: "))
        << got.error().to_string();
    EXPECT_EQ(raw_text("corrupt"), text);
  }
}

TEST_F(SecretStoreTest, ABinarySecretIsAFailureNotAMissingEntry) {
  // Taken for a missing entry, it would let the caller write a new key over it. Whether the
  // keyring hands it back as text (then it is not Base64) or not at all depends on the keyring.
  plant("binary", std::string_view("\xff\xfe\x00\x01", 4), "application/octet-stream");
  auto got = run(store_.get("binary"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().kind() == Kind::Serialization ||
              got.error().kind() == Kind::DependencyUnavailable)
      << got.error().to_string();
}

TEST_F(SecretStoreTest, OperationsStartedTogetherAllComplete) {
  asio::io_context io;
  constexpr int kCount = 8;
  std::vector<std::optional<tq_core::Result<std::optional<SecretBytes>>>> results(kCount);
  const auto value = bytes_of(32);
  for (int i = 0; i < kCount; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          const std::string entry = "parallel-" + std::to_string(i);
          auto stored = co_await store_.set(entry, value);
          if (!stored) {
            results[i].emplace(std::unexpected(stored.error()));
            co_return;
          }
          results[i].emplace(co_await store_.get(entry));
        },
        asio::detached);
  }
  io.run();
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(results[i]);
    ASSERT_TRUE(*results[i]) << results[i]->error().to_string();
    ASSERT_TRUE(**results[i]);
    EXPECT_EQ(std::vector<std::uint8_t>((**results[i])->begin(), (**results[i])->end()), value);
  }
}

TEST_F(SecretStoreTest, ReadingAStoredEntryLeavesNothingBehind) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the leak check runs in the sanitizer build";
#else
  const char* slices = std::getenv("G_SLICE");
  if (slices == nullptr || std::string_view(slices) != "always-malloc")
    GTEST_SKIP() << "needs G_SLICE=always-malloc (ctest sets it) to see GLib's blocks";
  ASSERT_TRUE(run(store_.set("read-often", bytes_of(32))));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(run(store_.get("read-often")));
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the leak report is above";
#endif
}

TEST_F(SecretStoreTest, AStoreWhoseCallerIsCancelledInTheQueueStillHappens) {
  // One busy thread, so the step waits in the queue when its caller gives up.
  asio::thread_pool one(1);
  OsSecretStore store(one.get_executor(), store_.service());
  std::promise<void> release;
  asio::post(one, [held = release.get_future().share()] { held.wait(); });

  asio::io_context io;
  asio::cancellation_signal cancel;
  const auto value = bytes_of(3);
  tq_core::testing::OutcomeOf<tq_core::Result<void>> outcome;
  tq_core::testing::start(io.get_executor(), store.set("queued", value), outcome, &cancel);
  tq_core::testing::poll(io);
  cancel.emit(asio::cancellation_type::all);
  release.set_value();
  one.join();
  io.restart();
  io.run();
  EXPECT_EQ(raw_text("queued"), "oKGi");
}

// The session bus is a process-wide singleton once connected; the store is asked in a fresh
// process whose bus address leads nowhere.
TEST(SecretStoreUnreachable, EveryOperationIsDependencyUnavailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus", 1);
        asio::thread_pool pool(1);
        OsSecretStore store(pool.get_executor());
        const std::uint8_t byte = 1;
        auto got = run(store.get("local-storage-key"));
        auto set = run(store.set("local-storage-key", std::span(&byte, 1)));
        auto removed = run(store.remove("local-storage-key"));
        bool all = true;
        for (const tq_core::DomainError* e :
             {got ? nullptr : &got.error(), set ? nullptr : &set.error(),
              removed ? nullptr : &removed.error()}) {
          all = all && e != nullptr && e->kind() == Kind::DependencyUnavailable &&
                e->to_string().starts_with("dependency 'os secret store' unavailable: ");
          if (e != nullptr) fprintf(stderr, "%s\n", e->to_string().c_str());
        }
        std::exit(all ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "dependency 'os secret store' unavailable: ");
}

}  // namespace
}  // namespace tq_security
