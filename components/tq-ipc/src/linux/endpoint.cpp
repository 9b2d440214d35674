#include "tq_ipc/endpoint.hpp"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tq_ipc {
namespace {

EndpointError os_error(int error, std::string what) {
  std::error_code code(error, std::generic_category());
  return EndpointError{code, fmt::format("{}: {}", what, code.message())};
}

EndpointError refused(const std::filesystem::path& dir, std::string why) {
  return EndpointError{std::make_error_code(std::errc::operation_not_permitted),
                       fmt::format("refusing the socket folder {}: {}", dir.string(), why)};
}

}  // namespace

EndpointEnvironment EndpointEnvironment::current() {
  EndpointEnvironment env;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR")) env.runtime_dir = dir;
  env.user_id = ::getuid();
  return env;
}

std::expected<std::filesystem::path, EndpointError> endpoint_dir(const EndpointEnvironment& env) {
  if (env.runtime_dir && std::filesystem::path(*env.runtime_dir).is_absolute())
    return std::filesystem::path(*env.runtime_dir);

  const std::filesystem::path dir = env.temp_root / fmt::format("tolvenar-orlune-{}", env.user_id);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os_error(errno, fmt::format("could not create {}", dir.string())));
  // lstat: a symbolic link planted under the name is refused, never followed.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(os_error(errno, fmt::format("could not inspect {}", dir.string())));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(refused(dir, "it is not a directory"));
  if (st.st_uid != env.user_id)
    return std::unexpected(refused(dir, fmt::format("it is owned by user {}", st.st_uid)));
  if ((st.st_mode & 0077) != 0)
    return std::unexpected(
        refused(dir, fmt::format("other users have access (mode {:04o})", st.st_mode & 07777)));
  return dir;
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
