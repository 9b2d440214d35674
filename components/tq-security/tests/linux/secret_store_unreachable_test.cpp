#include <cstdio>
#include <cstdlib>
#include <span>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "tq_core/testing/async.hpp"
#include "tq_security/os_secret_store.hpp"

namespace tq_security {
namespace {

using tq_core::testing::run;
using Kind = tq_core::DomainError::Kind;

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
