#pragma once

// The agent's own files: every file it writes whole goes through PendingFile (or
// write_private_file), every file it appends to is opened by open_private_append, and the files
// it reads are read by read_regular_file or, where another user could have planted them,
// read_trusted_file. Files and folders made here are the user's alone from their first byte.
// None of these calls ever waits on a FIFO, a device or a socket standing at a file's place.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tq_platform::files {

// Failures of this module's own making, beside the system's errors.
enum class FileErrc {
  not_regular_file = 1,  // a FIFO, device, socket or folder stands where a file is expected
  not_trusted,           // read_trusted_file refused the file; FileError::detail says why
};
const std::error_category& file_category();
std::error_code make_error_code(FileErrc e);

// A failed step: the error, the path it concerned and, for some errors, why.
struct FileError {
  std::error_code code;
  std::filesystem::path path;
  std::string detail;

  // The error's text, followed by ": " and the detail when there is one.
  std::string reason() const;
};

// Creates `dir` with every missing parent, each one made here with mode 0700 before anything can
// enter it; folders that exist are left as they are. `dir` must end up a folder.
std::expected<void, FileError> create_private_folders(const std::filesystem::path& dir);

// New content for a file, written beside it into a fresh file created with mode 0600 and flushed
// to the disk, and put in place by commit(), which renames it over the target and flushes the
// folder: after a crash or a power loss the target holds the old content or the whole new one.
// Dropped without a commit, it removes what it wrote.
class PendingFile {
 public:
  static std::expected<PendingFile, FileError> write(const std::filesystem::path& target,
                                                     std::string_view content);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  std::expected<void, FileError> commit();

 private:
  PendingFile(std::filesystem::path target, std::filesystem::path temp)
      : target_(std::move(target)), temp_(std::move(temp)) {}

  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty once committed or moved from
};

// PendingFile::write, then commit.
std::expected<void, FileError> write_private_file(const std::filesystem::path& target,
                                                  std::string_view content);

// The whole content of the regular file at `path`; none when nothing is there (the file or a
// folder on its way is missing). Anything else at the path is not_regular_file.
std::expected<std::optional<std::string>, FileError> read_regular_file(
    const std::filesystem::path& path);

// The same for a file whose content decides where the agent sends what it knows (its settings),
// with the checks of OpenSSH's strict modes: the file, and every symbolic link followed on the
// way to it, must belong to the user (or to the superuser, who could change it anyway), and the
// file must not be writable by its group or by others. A file that fails them is not_trusted,
// with the reason in the error's detail.
std::expected<std::optional<std::string>, FileError> read_trusted_file(
    const std::filesystem::path& path);

// Makes sure a regular file is at `path`, creating an empty one with mode 0600 when nothing is
// there, for files that a library then opens and fills (the database, which gives its journal
// files the mode of the database file).
std::expected<void, FileError> ensure_private_file(const std::filesystem::path& path);

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using AppendFile = std::unique_ptr<std::FILE, FileClose>;

// Opens the regular file at `path` for appending, creating it with mode 0600 when missing. A
// symbolic link at `path` is not followed: the open fails.
std::expected<AppendFile, FileError> open_private_append(const std::filesystem::path& path);

}  // namespace tq_platform::files

template <>
struct std::is_error_code_enum<tq_platform::files::FileErrc> : std::true_type {};
