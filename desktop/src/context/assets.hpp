#pragma once

// The web UI compiled into the program: each built file kept as one Brotli stream under its key
// ("/index.html", "/assets/index-<hash>.js"), served from memory with the page's path
// resolution, and the content security policy of a page extended by the hashes of the script
// modules. Nothing is read from disk.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvenar_desktop::assets {

struct EmbeddedAsset {
  std::string_view key;
  std::span<const unsigned char> brotli;
  std::size_t plain_size;
};

// A source for the policy, in single quotes ("'sha256-...'").
struct CspHash {
  enum class Kind { Script, Style };
  Kind kind;
  std::string_view source;
};

// The generated tables (built from the web UI's dist folder).
std::span<const EmbeddedAsset> embedded_files();
std::span<const CspHash> embedded_global_hashes();

class AssetTable {
 public:
  AssetTable(std::span<const EmbeddedAsset> files, std::span<const CspHash> global_hashes)
      : files_(files), global_hashes_(global_hashes) {}

  // The decompressed bytes of that file; none when the key is not in the table or its data does
  // not decompress.
  std::optional<std::string> get(std::string_view key) const;
  // The hashes added to the policy of the page under `key`: every page gets the global ones,
  // and the pages carry none of their own.
  std::vector<CspHash> csp_hashes(std::string_view key) const;

 private:
  std::span<const EmbeddedAsset> files_;
  std::span<const CspHash> global_hashes_;
};

// The table of the program's own web UI.
const AssetTable& embedded();

struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string content_type;
  // The Content-Security-Policy header: pages (keys ending in ".html") only.
  std::optional<std::string> csp;
};

// Maps a request path (without its query) to a file: a trailing "/" dropped, percent-decoded
// (invalid UTF-8 replaced), "" meaning index.html, then the key, the key with ".html", with
// "/index.html", and finally "/index.html" itself. So every path that names no file, ".."
// components included, yields the page. Fails with "asset not found: <path>" only when the page
// itself is missing.
std::expected<ServedAsset, std::string> serve(const AssetTable& table,
                                              std::string_view request_path,
                                              std::string_view configured_policy);

// The configured policy with script-src (made when missing, 'self' added when absent) holding
// the script hashes, and style-src likewise the style hashes; directives joined by "; ".
std::string page_policy(std::string_view configured_policy, std::span<const CspHash> hashes);

// "text/html", "text/javascript", "text/css", ... by the file's name.
std::string_view content_type_of(std::string_view key);

}  // namespace tolvenar_desktop::assets
