#include "context/assets.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <utility>

#include <brotli/decode.h>

#include "tq_core/text.hpp"

namespace tolvenar_desktop::assets {
namespace {

constexpr std::size_t kWindow = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

std::optional<std::string> decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  std::array<std::uint8_t, kWindow> window;
  std::size_t offset = 0;
  for (;;) {
    // Input in windows of 4 KiB, output through a window of 4 KiB.
    std::size_t available_in = std::min(kWindow, stream.size() - offset);
    const std::uint8_t* next_in = stream.data() + offset;
    const std::size_t given = available_in;
    std::size_t available_out = window.size();
    std::uint8_t* next_out = window.data();
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    offset += given - available_in;
    out.append(reinterpret_cast<const char*>(window.data()), window.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS)
      return offset == stream.size() ? std::optional(out) : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && offset == stream.size())
      return std::nullopt;
  }
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex(path[i + 1]);
      const int lo = hex(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return tq_core::text::to_valid_utf8(out);
}

// "/" and the path's components joined by "/": empty and "." components fall away, ".." stays as
// written (it names no file, so it falls back to the page).
std::string key_of(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::vector<std::string_view> split_sources(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) parts.push_back(text.substr(start, i - start));
  }
  return parts;
}

}  // namespace

std::optional<std::string> AssetTable::get(std::string_view key) const {
  for (const auto& f : files_)
    if (f.key == key) return decompress(f.brotli);
  return std::nullopt;
}

std::vector<CspHash> AssetTable::csp_hashes(std::string_view /*key*/) const {
  return {global_hashes_.begin(), global_hashes_.end()};
}

const AssetTable& embedded() {
  static const AssetTable table(embedded_files(), embedded_global_hashes());
  return table;
}

std::string_view content_type_of(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},  {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  };
  for (const auto& [suffix, type] : kTypes)
    if (key.ends_with(suffix)) return type;
  return "application/octet-stream";
}

std::string page_policy(std::string_view configured_policy, std::span<const CspHash> hashes) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  std::size_t start = 0;
  while (start <= configured_policy.size()) {
    const std::size_t end = std::min(configured_policy.find(';', start), configured_policy.size());
    auto parts = split_sources(configured_policy.substr(start, end - start));
    if (!parts.empty()) {
      Directive d{std::string(parts[0]), {}};
      for (std::size_t i = 1; i < parts.size(); ++i) d.sources.emplace_back(parts[i]);
      directives.push_back(std::move(d));
    }
    start = end + 1;
  }
  const auto add = [&](std::string_view name, CspHash::Kind kind) {
    std::vector<std::string> sources;
    for (const auto& h : hashes)
      if (h.kind == kind) sources.emplace_back(h.source);
    if (sources.empty()) return;
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.name == name; });
    if (it == directives.end()) {
      directives.push_back(Directive{std::string(name), {}});
      it = std::prev(directives.end());
    }
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
      it->sources.insert(it->sources.begin(), "'self'");
    for (auto& s : sources) it->sources.push_back(std::move(s));
  };
  add("script-src", CspHash::Kind::Script);
  add("style-src", CspHash::Kind::Style);

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += ' ' + s;
  }
  return out;
}

std::expected<ServedAsset, std::string> serve(const AssetTable& table,
                                              std::string_view request_path,
                                              std::string_view configured_policy) {
  std::string_view trimmed = request_path;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);

  const std::string candidates[] = {key_of(path), key_of(path + ".html"),
                                    key_of(path + "/index.html"), "/index.html"};
  for (const auto& key : candidates) {
    auto bytes = table.get(key);
    if (!bytes) continue;
    ServedAsset served{key, std::move(*bytes), std::string(content_type_of(key)), std::nullopt};
    if (key.ends_with(".html")) served.csp = page_policy(configured_policy, table.csp_hashes(key));
    return served;
  }
  return std::unexpected("asset not found: " + path);
}

}  // namespace tolvenar_desktop::assets
