#include "tq_platform/app_paths.hpp"

#include <cstdlib>
#include <system_error>

#include "tq_platform/files.hpp"

namespace tq_platform {
namespace {

// A base folder from its XDG variable, else from the home folder; variables that hold a relative
// path are to be ignored, as the base-directory rules say.
std::optional<std::filesystem::path> base_dir(const char* variable, const char* home_relative) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
    return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / home_relative;
}

}  // namespace

std::optional<AppPaths> AppPaths::resolve() {
  const auto data = base_dir("XDG_DATA_HOME", ".local/share");
  const auto config = base_dir("XDG_CONFIG_HOME", ".config");
  const auto cache = base_dir("XDG_CACHE_HOME", ".cache");
  if (!data || !config || !cache) return std::nullopt;
  const std::filesystem::path project = std::filesystem::path("tolvenar") / "orlune";
  AppPaths paths;
  paths.data_dir = *data / project;
  paths.config_dir = *config / project;
  paths.log_dir = paths.data_dir / "logs";
  paths.cache_dir = *cache / project;
  return paths;
}

std::expected<void, std::string> AppPaths::create_all() const {
  for (const auto* dir : {&data_dir, &config_dir, &log_dir, &cache_dir}) {
    if (auto made = files::create_private_folders(*dir); !made)
      return std::unexpected("could not create " + made.error().path.string() + ": " +
                             made.error().reason());
  }
  return {};
}

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace tq_platform
