#include "tq_fake_odoo/test_pki.hpp"

#include <httplib.h>

namespace tq_fake_odoo {

// The Windows build has no OpenSSL to make an authority with, and its fake server speaks HTTP:
// the Windows tests of certificate checks reach the Linux build's server in its TLS mode
// (tests/windows/https_verification.sh).
std::expected<TestPki, std::string> make_test_pki(const std::filesystem::path&) {
  return std::unexpected("HTTPS is not served by the Windows build of the fake server");
}

std::unique_ptr<httplib::Server> make_https_server(const TestPki&) {
  return nullptr;
}

}  // namespace tq_fake_odoo
