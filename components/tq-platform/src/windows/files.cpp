// The agent's files on Windows. They live under the user's profile (AppPaths), whose folders
// only the user and the system can enter: what is made there inherits that, so nothing here sets
// an access list of its own.

#include "tq_platform/files.hpp"

#include <memory>
#include <utility>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "tq_core/uuid.hpp"
#include "tq_platform/unique_handle.hpp"

namespace tq_platform::files {
namespace {

namespace fs = std::filesystem;

FileError os_error(DWORD error, const fs::path& path) {
  return FileError{std::error_code(static_cast<int>(error), std::system_category()), path, {}};
}

bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens what stands at the path and refuses anything but a file on a disk (a folder, a device
// name such as CON, a pipe) before a byte is read or written.
std::expected<UniqueHandle, FileError> open_regular(const fs::path& path, DWORD access,
                                              DWORD disposition) {
  HANDLE raw = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A folder at the path cannot be opened as a file: say what it is.
    if (error == ERROR_ACCESS_DENIED && fs::is_directory(path))
      return std::unexpected(FileError{std::make_error_code(std::errc::is_a_directory), path, {}});
    return std::unexpected(os_error(error, path));
  }
  UniqueHandle handle(raw);
  if (GetFileType(raw) != FILE_TYPE_DISK)
    return std::unexpected(FileError{make_error_code(FileErrc::not_regular_file), path, {}});
  return handle;
}

std::expected<void, FileError> write_all(HANDLE file, std::string_view content,
                                         const fs::path& path) {
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, content.data(), chunk, &written, nullptr))
      return std::unexpected(os_error(GetLastError(), path));
    content.remove_prefix(written);
  }
  return {};
}

}  // namespace

std::expected<void, FileError> create_private_folders(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // The root and the drive are there already.
    if (!partial.has_relative_path()) continue;
    if (!CreateDirectoryW(partial.c_str(), nullptr)) {
      const DWORD error = GetLastError();
      if (error != ERROR_ALREADY_EXISTS) return std::unexpected(os_error(error, partial));
    }
  }
  const DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(os_error(GetLastError(), dir));
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return std::unexpected(FileError{std::make_error_code(std::errc::not_a_directory), dir, {}});
  return {};
}

std::expected<PendingFile, FileError> PendingFile::write(const fs::path& target,
                                                         std::string_view content) {
  fs::path temp = target.parent_path() / ("." + target.filename().string() + "." +
                                          tq_core::fmt_uuid_hyphenated(tq_core::new_uuid_v7()));
  HANDLE raw = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return std::unexpected(os_error(GetLastError(), target));
  // Declared before the handle, so that on a failure the handle is closed first: the file is
  // open without sharing, and nobody, this process included, can delete it until then.
  PendingFile pending(target, std::move(temp));
  UniqueHandle file(raw);
  if (auto written = write_all(raw, content, target); !written)
    return std::unexpected(std::move(written.error()));
  if (!FlushFileBuffers(raw)) return std::unexpected(os_error(GetLastError(), target));
  return pending;
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

PendingFile::~PendingFile() {
  if (!temp_.empty()) DeleteFileW(temp_.c_str());
}

std::expected<void, FileError> PendingFile::commit() {
  // Write-through: the rename is on the disk when the call returns.
  if (!MoveFileExW(temp_.c_str(), target_.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(os_error(GetLastError(), target_));
  temp_.clear();
  return {};
}

std::expected<std::optional<std::string>, FileError> read_regular_file(const fs::path& path) {
  auto file = open_regular(path, GENERIC_READ, OPEN_EXISTING);
  if (!file) {
    const auto& code = file.error().code;
    if (code.category() == std::system_category() && is_missing(static_cast<DWORD>(code.value())))
      return std::optional<std::string>();
    return std::unexpected(std::move(file.error()));
  }
  std::string content;
  char chunk[16384];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file->get(), chunk, sizeof chunk, &read, nullptr))
      return std::unexpected(os_error(GetLastError(), path));
    if (read == 0) return std::optional<std::string>(std::move(content));
    content.append(chunk, read);
  }
}

// The settings file lies in the user's own profile, which no other user can write to: the
// ownership checks of the Linux form have nothing to add there.
std::expected<std::optional<std::string>, FileError> read_trusted_file(const fs::path& path) {
  return read_regular_file(path);
}

std::expected<void, FileError> ensure_private_file(const fs::path& path) {
  auto file = open_regular(path, GENERIC_READ, OPEN_ALWAYS);
  if (!file) return std::unexpected(std::move(file.error()));
  return {};
}

std::expected<AppendFile, FileError> open_private_append(const fs::path& path) {
  auto file = open_regular(path, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (!file) return std::unexpected(std::move(file.error()));
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file->get()), _O_APPEND | _O_BINARY);
  if (fd < 0) return std::unexpected(os_error(ERROR_INVALID_HANDLE, path));
  file.value().release();
  AppendFile stream(_fdopen(fd, "ab"));
  if (!stream) {
    _close(fd);
    return std::unexpected(os_error(ERROR_INVALID_HANDLE, path));
  }
  return stream;
}

}  // namespace tq_platform::files
