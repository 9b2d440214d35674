#pragma once

#include <cstdint>
#include <expected>

#include "tq_core/io_error.hpp"

namespace tq_platform {

// The number of files and connections the process may hold open at once: raised as far as the
// system lets an unprivileged process go, so that many local clients cannot exhaust what the
// agent needs for its own files. Returns the limit in force afterwards.
std::expected<std::uint64_t, tq_core::IoError> raise_open_file_limit();

}  // namespace tq_platform
