// The embedded web UI: path resolution, the headers a served file gets, the page's policy, and a
// table entry that does not decompress.
#include "context/assets.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "context/context.hpp"

namespace tolvenar_desktop::assets {
namespace {

std::string module_key() {
  for (const auto& f : embedded_files())
    if (f.key.ends_with(".js")) return std::string(f.key);
  return {};
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char text[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + text + "'";
}

TEST(EmbeddedAssets, EveryPathThatNamesNoFileYieldsThePageWithItsPolicy) {
  const std::string module = module_key();
  ASSERT_FALSE(module.empty());
  const std::string module_bytes = embedded().get(module).value();
  const std::string page = embedded().get("/index.html").value();
  EXPECT_NE(page.find(module), std::string::npos) << "the page names its module";
  const std::string policy = std::string(context::CONTENT_SECURITY_POLICY) +
                             "; script-src 'self' " + sha256_source(module_bytes);

  for (std::string_view path : {"/", "", "/index.html", "/index", "/settings", "/unknown/path/",
                                "/assets/../../../etc/passwd", "/%2e%2e/%2E%2E/etc/passwd",
                                "/%FF%FE", "/assets/nothing%20here.js"}) {
    auto served = serve(embedded(), path, context::CONTENT_SECURITY_POLICY);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->key, "/index.html") << path;
    EXPECT_EQ(served->bytes, page) << path;
    EXPECT_EQ(served->content_type, "text/html") << path;
    EXPECT_EQ(served->csp, policy) << path;
  }

  for (const auto& file : embedded_files()) {
    if (file.key.ends_with(".html")) continue;
    auto served = serve(embedded(), file.key, context::CONTENT_SECURITY_POLICY);
    ASSERT_TRUE(served.has_value()) << file.key;
    EXPECT_EQ(served->key, file.key);
    EXPECT_EQ(served->bytes.size(), file.plain_size);
    EXPECT_EQ(served->csp, std::nullopt) << "only pages carry the policy";
    EXPECT_EQ(served->content_type, file.key.ends_with(".js") ? "text/javascript" : "text/css");
  }
}

TEST(EmbeddedAssets, AFileThatDoesNotDecompressCountsAsMissing) {
  static constexpr unsigned char kBroken[] = {0x1b, 0xff, 0xff, 0xff};
  const EmbeddedAsset files[] = {{"/index.html", std::span(kBroken), 10},
                                 {"/settings.html", embedded_files()[0].brotli, 0}};
  const AssetTable table(files, {});
  EXPECT_EQ(table.get("/index.html"), std::nullopt);
  auto served = serve(table, "/settings", "default-src 'self'");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->key, "/settings.html");
  EXPECT_EQ(served->csp, "default-src 'self'");
  EXPECT_EQ(serve(table, "/other", "").error(), "asset not found: other");
}

TEST(EmbeddedAssets, ThePolicyGainsScriptAndStyleSourcesOnlyForItsHashes) {
  const CspHash hashes[] = {{CspHash::Kind::Script, "'sha256-a'"},
                            {CspHash::Kind::Style, "'sha256-b'"}};
  EXPECT_EQ(page_policy("default-src 'self'", std::span(hashes).first(1)),
            "default-src 'self'; script-src 'self' 'sha256-a'");
  EXPECT_EQ(page_policy("default-src 'self';  script-src https://x 'self' ;", hashes),
            "default-src 'self'; script-src https://x 'self' 'sha256-a'; style-src 'self' "
            "'sha256-b'");
  EXPECT_EQ(page_policy(context::CONTENT_SECURITY_POLICY, {}), context::CONTENT_SECURITY_POLICY);
}

}  // namespace
}  // namespace tolvenar_desktop::assets
