#include "tq_platform/process_limits.hpp"

namespace tq_platform {

// Pipes and files are kernel handles here, of which a process may hold about 2^24; there is no
// smaller limit to raise.
std::expected<std::uint64_t, tq_core::IoError> raise_open_file_limit() {
  return std::uint64_t{1} << 24;
}

}  // namespace tq_platform
