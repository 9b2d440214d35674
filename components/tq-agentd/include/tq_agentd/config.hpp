#pragma once

// The agent's settings file, config.toml in the per-user configuration folder, and the server
// settings kept partly in it and partly in the credential store. Nothing is cached: every
// operation reads the file anew, so a change reaches exactly the operations that read it later.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tq_collectors/screenshot_image.hpp"
#include "tq_core/config.hpp"
#include "tq_ipc/responses.hpp"
#include "tq_platform/app_paths.hpp"
#include "tq_security/secret_store.hpp"

namespace tq_agentd::composition {

inline constexpr std::string_view kConfigFileName = "config.toml";

// <config folder>/config.toml
std::filesystem::path config_path(const tq_platform::AppPaths& paths);

// The text of the settings file at `file`, read only when it passes the strict-mode checks of
// tq_platform::files::read_trusted_file. A file that fails them counts as missing, after one WARN
// ("config.toml is not trusted; ignoring its contents", fields `path` and `reason`).
tq_core::ConfigFileText read_config_text(const std::filesystem::path& file);

// The settings with config.toml as the file layer. Never fails: a missing file gives empty
// layers silently, an unreadable or invalid one gives empty layers and one WARN, and so does one
// that is not trusted (read_config_text).
tq_core::LayeredConfig load_config(const tq_platform::AppPaths& paths);

// The value under `key` when it is a string; none when no layer holds it or it has another type.
std::optional<std::string> config_string(const tq_core::LayeredConfig& config,
                                         std::string_view key);

// "full" or "legible" → Full, "blur" or "blurred" → Blurred, after trimming Unicode white space
// and lower-casing ASCII letters; anything else (blank text included) is none.
std::optional<tq_collectors::ScreenshotFidelity> parse_screenshot_fidelity(std::string_view text);

// The screenshot detail level from `screenshots.fidelity`, Full when unset or not understood
// (then with a WARN naming the value); logs the level chosen. Read once at start-up.
tq_collectors::ScreenshotFidelity screenshot_fidelity(const tq_platform::AppPaths& paths);

}  // namespace tq_agentd::composition

namespace tq_agentd::odoo_config {

// The credential-store entry that holds the server API key.
inline constexpr std::string_view kApiKeyEntry = "odoo-api-key";

// `odoo.base_url` from the file, as it stands there (the environment is not looked at).
std::optional<std::string> base_url(const tq_platform::AppPaths& paths);

// The stored API key: the credential-store entry when there is one, else `odoo.api_key` from
// the file (also when the store fails: a key that was never moved into the store still works).
asio::awaitable<std::optional<std::string>> api_key(
    tq_platform::AppPaths paths, std::shared_ptr<tq_security::SecretStore> store);

// The answer to GetOdooConfig: the file's base URL and the stored API key. Never an error.
asio::awaitable<tq_ipc::IpcResponse> read(tq_platform::AppPaths paths,
                                          std::shared_ptr<tq_security::SecretStore> store);

// The answer to SetOdooConfig (and the store of an approved device link): Ack, or Error with a
// message for the desktop.
//
// Only the `[odoo]` table of the file is replaced (by one holding `base_url`); every other setting
// stays, so that a sign-in never undoes a choice such as `screenshots.fidelity`. A legacy
// `odoo.api_key` leaves the file: the key now lives in the credential store. The new file is
// written beside the old one (mode 0600) and renamed into place only after the key has been
// stored, so a failure leaves the earlier file, and the key it may hold, as they were.
asio::awaitable<tq_ipc::IpcResponse> write(tq_platform::AppPaths paths,
                                           std::shared_ptr<tq_security::SecretStore> store,
                                           std::string base_url, std::string api_key);

// TOLVENAR_ODOO_BASE_URL and TOLVENAR_ODOO_API_KEY as the process found them; a variable that is
// unset, empty or not valid UTF-8 is none.
struct EnvironmentOverrides {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;

  static EnvironmentOverrides current();
};

// What the server transport is built from at start-up: each value from the environment when it
// is there, else the stored one. Both present means a server is configured.
struct ServerSettings {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;

  bool configured() const { return base_url.has_value() && api_key.has_value(); }
};

asio::awaitable<ServerSettings> server_settings(tq_platform::AppPaths paths,
                                                std::shared_ptr<tq_security::SecretStore> store,
                                                EnvironmentOverrides environment);

}  // namespace tq_agentd::odoo_config
