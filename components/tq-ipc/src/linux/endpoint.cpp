#include "tq_ipc/endpoint.hpp"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tq_core/log.hpp"

namespace tq_ipc {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tq_ipc::endpoint";

EndpointError os_error(int error, std::string what) {
  std::error_code code(error, std::generic_category());
  return EndpointError{code, fmt::format("{}: {}", what, code.message())};
}

EndpointError refused(const fs::path& dir, std::string why) {
  return EndpointError{std::make_error_code(std::errc::operation_not_permitted),
                       fmt::format("refusing the socket folder {}: {}", dir.string(), why)};
}

std::optional<fs::path> absolute_path(const char* value) {
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

// What a folder must be to hold the socket: a folder of the user, with none of the `closed` mode
// bits set. `stat_fn` is stat (a link is followed) or lstat (a link is refused).
struct FolderRule {
  int (*stat_fn)(const char*, struct stat*);
  mode_t closed;
  const char* open_text;  // the reason when a closed bit is set, before the mode
};

std::expected<fs::path, EndpointError> checked(const fs::path& dir, unsigned uid,
                                               const FolderRule& rule) {
  struct stat st {};
  if (rule.stat_fn(dir.c_str(), &st) != 0)
    return std::unexpected(os_error(errno, fmt::format("could not inspect {}", dir.string())));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(refused(dir, "it is not a directory"));
  if (st.st_uid != uid)
    return std::unexpected(refused(dir, fmt::format("it is owned by user {}", st.st_uid)));
  if ((st.st_mode & rule.closed) != 0)
    return std::unexpected(
        refused(dir, fmt::format("{} (mode {:04o})", rule.open_text, st.st_mode & 07777)));
  return dir;
}

// The session's runtime folder. Followed if it is a link: the session made the variable, and
// what counts is the folder it leads to.
constexpr FolderRule kRuntimeRule{::stat, 0022, "other users can write to it"};
// A folder of our own making: a symbolic link planted under the name is refused, never followed.
constexpr FolderRule kPrivateRule{::lstat, 0077, "other users have access"};

// Created (with its parents) with mode 0700 when missing, then held to kPrivateRule.
std::expected<fs::path, EndpointError> private_dir(const fs::path& dir, unsigned uid) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(os_error(errno, fmt::format("could not create {}", partial.string())));
  }
  return checked(dir, uid, kPrivateRule);
}

void passed_over(const fs::path& dir, const EndpointError& why) {
  tq_core::log::warn(kTarget, "socket folder is not private; passing over it",
                     {{"path", dir.string()}, {"reason", why.message}});
}

}  // namespace

EndpointEnvironment EndpointEnvironment::current() {
  EndpointEnvironment env;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR")) env.runtime_dir = dir;
  env.user_id = ::getuid();
  if (auto cache = absolute_path(std::getenv("XDG_CACHE_HOME")))
    env.cache_home = std::move(*cache);
  else if (auto home = absolute_path(std::getenv("HOME")))
    env.cache_home = *home / ".cache";
  return env;
}

std::expected<fs::path, EndpointError> endpoint_dir(const EndpointEnvironment& env) {
  if (env.runtime_dir && fs::path(*env.runtime_dir).is_absolute()) {
    const fs::path dir(*env.runtime_dir);
    auto chosen = checked(dir, env.user_id, kRuntimeRule);
    if (chosen) return chosen;
    passed_over(dir, chosen.error());
  }
  const fs::path temp = env.temp_root / fmt::format("tolvenar-orlune-{}", env.user_id);
  auto chosen = private_dir(temp, env.user_id);
  if (chosen) return chosen;
  passed_over(temp, chosen.error());
  if (!env.cache_home) return chosen;
  return private_dir(*env.cache_home / "tolvenar" / "orlune" / "runtime", env.user_id);
}

std::expected<std::filesystem::path, EndpointError> agent_socket_path(
    const EndpointEnvironment& env) {
  auto dir = endpoint_dir(env);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / AGENT_ENDPOINT_NAME;
}

std::filesystem::path lock_path_for(const std::filesystem::path& socket_path) {
  return socket_path.parent_path() / AGENT_LOCK_NAME;
}

}  // namespace tq_ipc
