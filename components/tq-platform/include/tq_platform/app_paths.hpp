#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tq_platform {

// The agent's four per-user folders. Data and configuration follow the user; the cache may be
// thrown away; the logs live inside the data folder.
struct AppPaths {
  std::filesystem::path data_dir;
  std::filesystem::path config_dir;
  std::filesystem::path log_dir;
  std::filesystem::path cache_dir;

  // Reads where the folders belong without creating anything; none when the user's base folders
  // cannot be found.
  static std::optional<AppPaths> resolve();

  // Creates each folder that is missing, readable only by the user; the error names the folder.
  std::expected<void, std::string> create_all() const;

  friend bool operator==(const AppPaths&, const AppPaths&) = default;
};

// The absolute path of the running program, when the system can tell it.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace tq_platform
