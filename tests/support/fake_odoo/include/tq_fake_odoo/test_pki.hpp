#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace tq_fake_odoo {

// A certificate authority made for one test run and a server certificate it signed for
// 127.0.0.1 and localhost, written as PEM files into a folder. Nothing of it outlives the tests.
struct TestPki {
  std::filesystem::path ca_cert;      // the authority's certificate: the client's trust anchor
  std::filesystem::path server_cert;  // the server's certificate
  std::filesystem::path server_key;   // the server's private key
};

// Makes the keys (P-256) and certificates (valid from a day ago for a week) with OpenSSL.
// The Windows build's fake server speaks plain HTTP only and answers with an error.
std::expected<TestPki, std::string> make_test_pki(const std::filesystem::path& folder);

// An HTTPS server with the PKI's server certificate.
std::unique_ptr<httplib::Server> make_https_server(const TestPki& pki);

}  // namespace tq_fake_odoo
