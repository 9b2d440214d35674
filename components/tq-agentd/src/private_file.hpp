#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tq_agentd::detail {

// A failed file-system step: the system's error and the path it concerned.
struct FileError {
  std::error_code code;
  std::filesystem::path path;
};

// The error of the last failed stream operation, as far as the library reports one (errno, else a
// general I/O error).
std::error_code last_stream_error();

// Creates `dir` with every missing parent. Each folder made here is the user's alone (0700);
// folders that exist are left as they are.
std::expected<void, FileError> create_private_folders(const std::filesystem::path& dir);

// New content for a file, written beside it into a file only the user can read (0600, set
// before anything is written) and put in place by commit(), so that readers see the old file or
// the whole new one. Dropped without a commit, it removes what it wrote.
class PendingFile {
 public:
  static std::expected<PendingFile, FileError> write(const std::filesystem::path& target,
                                                     std::string_view content);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Renames the new content over the target.
  std::expected<void, FileError> commit();

 private:
  PendingFile(std::filesystem::path target, std::filesystem::path temp)
      : target_(std::move(target)), temp_(std::move(temp)) {}

  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty once committed or moved from
};

}  // namespace tq_agentd::detail
