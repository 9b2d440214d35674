#include "tq_platform/app_paths.hpp"

#include <memory>
#include <system_error>

#include <windows.h>
// The known-folder declarations use the types of windows.h.
#include <knownfolders.h>
#include <shlobj.h>

namespace tq_platform {
namespace {

struct TaskMemFree {
  void operator()(wchar_t* p) const { CoTaskMemFree(p); }
};

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
  wchar_t* raw = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  // The buffer is the caller's to free even when the lookup fails.
  const std::unique_ptr<wchar_t, TaskMemFree> folder(raw);
  if (FAILED(result) || !folder) return std::nullopt;
  return std::filesystem::path(folder.get());
}

}  // namespace

std::optional<AppPaths> AppPaths::resolve() {
  const auto local = known_folder(FOLDERID_LocalAppData);
  const auto roaming = known_folder(FOLDERID_RoamingAppData);
  if (!local || !roaming) return std::nullopt;
  const std::filesystem::path project = std::filesystem::path(L"tolvenar") / L"orlune";
  AppPaths paths;
  paths.data_dir = *roaming / project / L"data";
  paths.config_dir = *roaming / project / L"config";
  paths.log_dir = paths.data_dir / L"logs";
  paths.cache_dir = *local / project / L"cache";
  return paths;
}

// The user's application-data folders are the user's own already; what is made inside them
// inherits that access.
std::expected<void, std::string> AppPaths::create_all() const {
  for (const auto* dir : {&data_dir, &config_dir, &log_dir, &cache_dir}) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec || !std::filesystem::is_directory(*dir, ec)) {
      const std::u8string name = dir->u8string();
      return std::unexpected("could not create " + std::string(name.begin(), name.end()) + ": " +
                             (ec ? ec.message() : std::string("not a directory")));
    }
  }
  return {};
}

std::optional<std::filesystem::path> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    // Cut short: the path is longer than the buffer.
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace tq_platform
