#include "tq_fake_odoo/test_pki.hpp"

#include <cstdio>
#include <memory>

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tq_fake_odoo {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

std::string openssl_error(const char* what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return std::string(what) + ": " + text;
}

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

std::expected<Cert, std::string> make_cert(EVP_PKEY* key, const char* common_name, long serial,
                                           X509* issuer, EVP_PKEY* issuer_key, bool authority) {
  Cert cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("X509_new"));
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tolvenar test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (authority) {
    ok &= add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok &= add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok &= add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok &= add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok &= add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    ok &= add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok &= add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    ok &= add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return std::unexpected(openssl_error("certificate extension"));
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0)
    return std::unexpected(openssl_error("X509_sign"));
  return cert;
}

template <typename Write>
std::expected<void, std::string> write_pem(const std::filesystem::path& path, Write write) {
  std::unique_ptr<std::FILE, Free> file(std::fopen(path.c_str(), "wb"));
  if (!file) return std::unexpected("cannot write " + path.string());
  if (!write(file.get())) return std::unexpected(openssl_error("PEM_write"));
  return {};
}

}  // namespace

std::expected<TestPki, std::string> make_test_pki(const std::filesystem::path& folder) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return std::unexpected(openssl_error("EVP_EC_gen"));
  auto ca = make_cert(ca_key.get(), "Tolvenar test authority", 1, nullptr, ca_key.get(), true);
  if (!ca) return std::unexpected(ca.error());
  auto server = make_cert(server_key.get(), "127.0.0.1", 2, ca->get(), ca_key.get(), false);
  if (!server) return std::unexpected(server.error());

  TestPki pki{folder / "test-ca.pem", folder / "server-cert.pem", folder / "server-key.pem"};
  if (auto r = write_pem(pki.ca_cert, [&](std::FILE* f) { return PEM_write_X509(f, ca->get()); });
      !r)
    return std::unexpected(r.error());
  if (auto r = write_pem(pki.server_cert,
                         [&](std::FILE* f) { return PEM_write_X509(f, server->get()); });
      !r)
    return std::unexpected(r.error());
  if (auto r = write_pem(pki.server_key,
                         [&](std::FILE* f) {
                           return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0,
                                                       nullptr, nullptr);
                         });
      !r)
    return std::unexpected(r.error());
  return pki;
}

std::unique_ptr<httplib::Server> make_https_server(const TestPki& pki) {
  return std::make_unique<httplib::SSLServer>(pki.server_cert.string().c_str(),
                                              pki.server_key.string().c_str());
}

}  // namespace tq_fake_odoo
