#include "tq_platform/process_limits.hpp"

#include <cerrno>

#include <sys/resource.h>

namespace tq_platform {

std::expected<std::uint64_t, tq_core::IoError> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(tq_core::IoError::from_errno(errno, "could not read the open-file limit"));
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return std::unexpected(
          tq_core::IoError::from_errno(errno, "could not raise the open-file limit"));
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace tq_platform
