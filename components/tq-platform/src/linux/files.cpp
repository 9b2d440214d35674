#include "tq_platform/files.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_descriptor.hpp"
#include "tq_core/uuid.hpp"
#include "tq_platform/unique_handle.hpp"

namespace tq_platform::files {
namespace {

namespace fs = std::filesystem;

std::expected<void, FileError> write_all(int fd, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(detail::os_error(errno, path));
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// After a rename the folder's entry is what a crash could lose: the folder is flushed too.
std::expected<void, FileError> sync_folder(const fs::path& dir) {
  const fs::path shown = dir.empty() ? fs::path(".") : dir;
  UniqueHandle fd(::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(detail::os_error(errno, shown));
  if (::fsync(fd.get()) != 0) return std::unexpected(detail::os_error(errno, shown));
  return {};
}

// Opens without waiting, whatever stands at the path (a FIFO without a writer, a device), and
// refuses what is not a regular file before anything is read or written.
std::expected<UniqueHandle, FileError> open_regular(const fs::path& path, int flags,
                                                    mode_t mode = 0) {
  UniqueHandle fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(detail::os_error(errno, path));
  if (auto regular = detail::require_regular(fd.get(), path); !regular)
    return std::unexpected(std::move(regular.error()));
  return fd;
}

}  // namespace

namespace detail {

FileError os_error(int error, const fs::path& path) {
  return FileError{std::error_code(error, std::generic_category()), path, {}};
}

std::expected<void, FileError> require_regular(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno, path));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR, path));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(FileError{make_error_code(FileErrc::not_regular_file), path, {}});
  return {};
}

std::expected<std::string, FileError> read_all(int fd, const fs::path& path) {
  std::string content;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno, path));
    if (n == 0) return content;
    content.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace detail

std::expected<void, FileError> create_private_folders(const fs::path& dir) {
  // One by one, so that each folder made here has its mode before anything can enter it.
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(detail::os_error(errno, partial));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(detail::os_error(errno, dir));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(detail::os_error(ENOTDIR, dir));
  return {};
}

std::expected<PendingFile, FileError> PendingFile::write(const fs::path& target,
                                                         std::string_view content) {
  fs::path temp = target.parent_path() / ("." + target.filename().string() + "." +
                                          tq_core::fmt_uuid_hyphenated(tq_core::new_uuid_v7()));
  // Created with its final mode: no other user ever sees a byte of it.
  UniqueHandle fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(detail::os_error(errno, target));
  PendingFile pending(target, std::move(temp));
  if (auto written = write_all(fd.get(), content, target); !written)
    return std::unexpected(std::move(written.error()));
  if (::fsync(fd.get()) != 0) return std::unexpected(detail::os_error(errno, target));
  if (::close(fd.release()) != 0) return std::unexpected(detail::os_error(errno, target));
  return pending;
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

PendingFile::~PendingFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::expected<void, FileError> PendingFile::commit() {
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    return std::unexpected(detail::os_error(errno, target_));
  temp_.clear();
  return sync_folder(target_.parent_path());
}

std::expected<std::optional<std::string>, FileError> read_regular_file(const fs::path& path) {
  auto fd = open_regular(path, O_RDONLY);
  if (!fd) {
    const auto& code = fd.error().code;
    // As std::filesystem counts it: a missing file, or a missing folder on the way.
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory)
      return std::optional<std::string>();
    return std::unexpected(std::move(fd.error()));
  }
  auto content = detail::read_all(fd->get(), path);
  if (!content) return std::unexpected(std::move(content.error()));
  return std::optional<std::string>(std::move(*content));
}

std::expected<void, FileError> ensure_private_file(const fs::path& path) {
  auto fd = open_regular(path, O_RDONLY | O_CREAT, 0600);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return {};
}

std::expected<AppendFile, FileError> open_private_append(const fs::path& path) {
  auto fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Writes to a regular file never wait anyway; the flag only served the open.
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(detail::os_error(errno, path));
  AppendFile file(::fdopen(fd->get(), "a"));
  if (!file) return std::unexpected(detail::os_error(errno, path));
  fd->release();
  return file;
}

}  // namespace tq_platform::files
