#include "tq_agentd/config.hpp"

#include <cstdlib>
#include <sstream>
#include <utility>

#include <toml++/toml.h>

#include "tq_core/log.hpp"
#include "tq_core/text.hpp"
#include "tq_platform/files.hpp"
#include "white_space.hpp"

namespace tq_agentd::composition {
namespace {

constexpr std::string_view kConfigTarget = "tq_agentd::composition";

}  // namespace

std::filesystem::path config_path(const tq_platform::AppPaths& paths) {
  return paths.config_dir / kConfigFileName;
}

tq_core::ConfigFileText read_config_text(const std::filesystem::path& file) {
  using tq_platform::files::FileErrc;
  auto text = tq_platform::files::read_trusted_file(file);
  if (text) return std::move(*text);
  const auto& error = text.error();
  if (error.code == FileErrc::not_trusted) {
    // Another user could have written it, to send the agent (and its API key) to a server of
    // their choosing: as if there were no file.
    tq_core::log::warn(kConfigTarget, "config.toml is not trusted; ignoring its contents",
                       {{"path", file.string()}, {"reason", error.detail}});
    return std::optional<std::string>();
  }
  return std::unexpected(tq_core::ConfigFileError::read(file, error.reason()));
}

tq_core::LayeredConfig load_config(const tq_platform::AppPaths& paths) {
  const auto file = config_path(paths);
  return tq_core::load_config(read_config_text(file), file);
}

std::optional<std::string> config_string(const tq_core::LayeredConfig& config,
                                         std::string_view key) {
  auto found = config.resolve(key);
  if (!found) return std::nullopt;
  const std::string* text = found->value.as_string();
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::optional<tq_collectors::ScreenshotFidelity> parse_screenshot_fidelity(std::string_view text) {
  const std::string_view trimmed = detail::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  std::string lowered(trimmed);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "full" || lowered == "legible") return tq_collectors::ScreenshotFidelity::Full;
  if (lowered == "blur" || lowered == "blurred") return tq_collectors::ScreenshotFidelity::Blurred;
  return std::nullopt;
}

tq_collectors::ScreenshotFidelity screenshot_fidelity(const tq_platform::AppPaths& paths) {
  using tq_collectors::ScreenshotFidelity;
  ScreenshotFidelity level = ScreenshotFidelity::Full;
  if (auto value = config_string(load_config(paths), "screenshots.fidelity")) {
    if (auto parsed = parse_screenshot_fidelity(*value)) {
      level = *parsed;
    } else {
      tq_core::log::warn(kConfigTarget,
                         "screenshots.fidelity is not one of 'full' or 'blurred'; keeping the "
                         "default",
                         {{"value", *value}});
    }
  }
  tq_core::log::info(kConfigTarget, "screenshot capture fidelity",
                     {{"mode", level == ScreenshotFidelity::Full ? "full detail" : "blurred"}});
  return level;
}

}  // namespace tq_agentd::composition

namespace tq_agentd::odoo_config {
namespace {

namespace fs = std::filesystem;

// The stored key, with the file consulted through `file_key` only when the store has none.
template <typename FileKey>
asio::awaitable<std::optional<std::string>> stored_api_key(
    std::shared_ptr<tq_security::SecretStore> store, FileKey file_key) {
  auto entry = co_await store->get(std::string(kApiKeyEntry));
  if (entry && *entry) {
    const auto& bytes = **entry;
    co_return tq_core::text::to_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  co_return file_key();
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string text(value);
  if (tq_core::text::to_valid_utf8(text) != text) return std::nullopt;
  return text;
}

// The file as a TOML document, for rewriting. A missing file is an empty document; so is one
// that cannot be read or parsed, or is not trusted, which the agent ignores anyway.
toml::table current_document(const fs::path& file) {
  auto text = composition::read_config_text(file);
  if (!text || !*text) return {};
  try {
    return toml::parse(**text, file.string());
  } catch (const toml::parse_error&) {
    return {};
  }
}

tq_ipc::IpcResponse error_reply(std::string message) {
  return tq_ipc::IpcResponse::Error{std::move(message)};
}

}  // namespace

std::optional<std::string> base_url(const tq_platform::AppPaths& paths) {
  return composition::config_string(composition::load_config(paths), "odoo.base_url");
}

asio::awaitable<std::optional<std::string>> api_key(
    tq_platform::AppPaths paths, std::shared_ptr<tq_security::SecretStore> store) {
  auto from_file = [&paths] {
    return composition::config_string(composition::load_config(paths), "odoo.api_key");
  };
  co_return co_await stored_api_key(std::move(store), from_file);
}

asio::awaitable<tq_ipc::IpcResponse> read(tq_platform::AppPaths paths,
                                          std::shared_ptr<tq_security::SecretStore> store) {
  tq_ipc::IpcResponse::OdooConfig answer;
  answer.base_url = base_url(paths);
  answer.api_key = co_await api_key(paths, std::move(store));
  co_return answer;
}

asio::awaitable<tq_ipc::IpcResponse> write(tq_platform::AppPaths paths,
                                           std::shared_ptr<tq_security::SecretStore> store,
                                           std::string base_url, std::string api_key) {
  const fs::path file = composition::config_path(paths);
  if (auto made = tq_platform::files::create_private_folders(file.parent_path()); !made)
    co_return error_reply("failed to create the config directory: " + made.error().reason());

  // toml++ writes the document, so every value comes out correctly quoted and escaped.
  toml::table document = current_document(file);
  document.insert_or_assign("odoo", toml::table{{"base_url", base_url}});
  std::ostringstream text;
  text << document << '\n';

  auto pending = tq_platform::files::PendingFile::write(file, text.str());
  if (!pending) co_return error_reply("failed to write config.toml: " + pending.error().reason());

  const std::span<const std::uint8_t> key_bytes(
      reinterpret_cast<const std::uint8_t*>(api_key.data()), api_key.size());
  auto stored = co_await store->set(std::string(kApiKeyEntry), key_bytes);
  if (!stored) co_return error_reply(stored.error().to_string());

  if (auto placed = pending->commit(); !placed)
    co_return error_reply("failed to write config.toml: " + placed.error().reason());
  co_return tq_ipc::IpcResponse::Ack{};
}

EnvironmentOverrides EnvironmentOverrides::current() {
  return EnvironmentOverrides{environment_value("TOLVENAR_ODOO_BASE_URL"),
                              environment_value("TOLVENAR_ODOO_API_KEY")};
}

asio::awaitable<ServerSettings> server_settings(tq_platform::AppPaths paths,
                                                std::shared_ptr<tq_security::SecretStore> store,
                                                EnvironmentOverrides environment) {
  // One reading of the file serves both values.
  const tq_core::LayeredConfig config = composition::load_config(paths);
  ServerSettings settings;
  settings.base_url = environment.base_url ? std::move(environment.base_url)
                                           : composition::config_string(config, "odoo.base_url");
  if (environment.api_key) {
    settings.api_key = std::move(environment.api_key);
  } else {
    auto from_file = [&config] { return composition::config_string(config, "odoo.api_key"); };
    settings.api_key = co_await stored_api_key(std::move(store), from_file);
  }
  co_return settings;
}

}  // namespace tq_agentd::odoo_config
