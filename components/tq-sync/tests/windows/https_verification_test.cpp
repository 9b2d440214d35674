// The HTTP client's certificate check on Windows, where curl hands TLS to Schannel. Under Wine,
// Schannel verifies nothing against the system's store, so the check of the product's own
// configuration holds on a real Windows only; given a CA file, curl builds and checks the chain
// itself through the system's chain engine, under Wine as well. The fake company server's TLS
// mode needs OpenSSL, which the Windows build has not: https_verification.sh runs the Linux
// build's server beside Wine and names it here (TQ_TLS_URL, TQ_TLS_CA: its authority,
// TQ_TLS_OTHER_CA: another one).
#include <cstdlib>
#include <string>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "tq_core/testing/async.hpp"
#include "tq_sync/http_client.hpp"

namespace tq_sync {
namespace {

std::string from_driver(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

HttpRequest token_request(const std::string& base_url) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = base_url + "/api/v1/auth/token";
  request.json_body = R"({"api_key":"test-api-key"})";
  return request;
}

TEST(WindowsHttpsVerification, RefusesAServerThatTheTrustedAuthorityDidNotSign) {
  const std::string url = from_driver("TQ_TLS_URL");
  const std::string own_ca = from_driver("TQ_TLS_CA");
  const std::string other_ca = from_driver("TQ_TLS_OTHER_CA");
  ASSERT_TRUE(url.starts_with("https://") && !own_ca.empty() && !other_ca.empty())
      << "run through wine.https_verification";
  asio::thread_pool pool(1);

  // Nothing of the request, the API key among it, leaves the client (the driver counts what the
  // server received).
  HttpClient other(pool.get_executor(), {.ca_file = other_ca});
  auto refused = tq_core::testing::run(other.send(token_request(url)));
  ASSERT_FALSE(refused) << "status " << refused->status;
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Other);
  EXPECT_NE(refused.error().text.find("trust error"), std::string::npos) << refused.error().text;

  // The same exchange with the server's own authority goes through: the refusal was the chain's.
  HttpClient own(pool.get_executor(), {.ca_file = own_ca});
  auto accepted = tq_core::testing::run(own.send(token_request(url)));
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_EQ(accepted->status, 200);
}

}  // namespace
}  // namespace tq_sync
