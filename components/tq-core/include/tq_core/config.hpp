#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tq_core/json/value.hpp"

namespace tq_core {

// Settings by dotted key ("odoo.base_url") from five layers, looked up from the most to the least
// authoritative: remote, environment, enterprise_policy, file, default. A key is matched exactly,
// byte for byte. Only the file layer is filled in this agent; the others stay empty.
class LayeredConfig {
 public:
  using Layer = std::unordered_map<std::string, json::Value>;

  // A value found, with the name of the layer that held it ("remote", "environment",
  // "enterprise_policy", "file" or "default").
  struct Resolved {
    std::string layer;
    json::Value value;
    friend bool operator==(const Resolved&, const Resolved&) = default;
  };

  Layer defaults;
  Layer file;
  Layer enterprise_policy;
  Layer environment;
  Layer remote;

  // Never fails: a key that no layer holds gives nothing.
  std::optional<Resolved> resolve(std::string_view key) const;

  bool empty() const;
};

// Why the settings file could not be used.
class ConfigFileError {
 public:
  enum class Kind : std::uint8_t { Read, Parse };

  static ConfigFileError read(std::filesystem::path path, std::string source) {
    return ConfigFileError(Kind::Read, std::move(path), std::move(source));
  }
  static ConfigFileError parse(std::filesystem::path path, std::string source) {
    return ConfigFileError(Kind::Parse, std::move(path), std::move(source));
  }

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  // The I/O error's text, or the TOML reader's description.
  const std::string& source() const { return source_; }
  // "failed to read config file {path}: {source}" or
  // "failed to parse config file {path} as TOML: {source}"
  std::string to_string() const;

 private:
  ConfigFileError(Kind kind, std::filesystem::path path, std::string source)
      : kind_(kind), path_(std::move(path)), source_(std::move(source)) {}

  Kind kind_;
  std::filesystem::path path_;
  std::string source_;
};

// The settings file's text flattened into a layer: tables walked in the order of their names,
// every other value stored under its dotted key (arrays whole, as JSON arrays). TOML values that
// JSON cannot hold are mapped: NaN and infinities to null, dates and times to their TOML text.
// `path` names the file in the error.
std::expected<LayeredConfig::Layer, ConfigFileError> parse_config_layer(
    std::string_view text, const std::filesystem::path& path);

// What reading the settings file gave (the platform layer reads it): its text, none when there is
// no such file, or why it could not be read.
using ConfigFileText = std::expected<std::optional<std::string>, ConfigFileError>;

// A LayeredConfig whose file layer holds the file at `path`, as `read` found it. A file that could
// not be read or parsed is logged once at WARN ("failed to parse config.toml; ignoring its
// contents", fields `error` and `path`, target tq_agentd::composition) and every layer is left
// empty. A missing file is not logged.
LayeredConfig load_config(const ConfigFileText& read, const std::filesystem::path& path);

}  // namespace tq_core
