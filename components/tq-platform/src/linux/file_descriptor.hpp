#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tq_platform/files.hpp"

namespace tq_platform::files::detail {

FileError os_error(int error, const std::filesystem::path& path);
// EISDIR for a folder, not_regular_file for anything else that is not a regular file.
std::expected<void, FileError> require_regular(int fd, const std::filesystem::path& path);
std::expected<std::string, FileError> read_all(int fd, const std::filesystem::path& path);

}  // namespace tq_platform::files::detail
