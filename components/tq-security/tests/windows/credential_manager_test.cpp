// What the Credential Manager keeps of a stored secret beyond its text.
#include <memory>
#include <string>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <windows.h>
// wincred.h uses the types of windows.h.
#include <wincred.h>

#include "tq_core/testing/async.hpp"
#include "tq_core/uuid.hpp"
#include "tq_security/os_secret_store.hpp"
#include "tq_security/testing/secret_service.hpp"

namespace tq_security {
namespace {

// The database and the settings live in the roaming profile; a key kept on one machine only
// would leave a second machine of the same profile with rows it cannot open.
TEST(CredentialManager, TheStoredSecretRoamsWithTheProfile) {
  asio::thread_pool pool(1);
  OsSecretStore store(
      pool.get_executor(),
      "com.tolvenar.orlune.test." + tq_core::fmt_uuid_hyphenated(tq_core::new_uuid_v7()));
  ASSERT_TRUE(
      tq_core::testing::run(store.set("local-storage-key", std::vector<std::uint8_t>(32, 7))));

  CREDENTIALW* raw = nullptr;
  ASSERT_TRUE(CredReadW(testing::credential_target(store.service(), "local-storage-key").c_str(),
                        CRED_TYPE_GENERIC, 0, &raw));
  const std::unique_ptr<CREDENTIALW, decltype(&CredFree)> credential(raw, &CredFree);
  EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_TRUE(tq_core::testing::run(store.remove("local-storage-key")));
}

}  // namespace
}  // namespace tq_security
