// What the files module does the same on every platform: its own errors, and a whole file
// written through PendingFile.
#include "tq_platform/files.hpp"

#include <utility>

namespace tq_platform::files {
namespace {

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tq_platform::files"; }
  std::string message(int value) const override {
    switch (static_cast<FileErrc>(value)) {
      case FileErrc::not_regular_file:
        return "not a regular file";
      case FileErrc::not_trusted:
        return "not trusted";
    }
    return "unknown file error";
  }
};

}  // namespace

const std::error_category& file_category() {
  static const FileCategory category;
  return category;
}

std::error_code make_error_code(FileErrc e) {
  return {static_cast<int>(e), file_category()};
}

std::string FileError::reason() const {
  std::string text = code.message();
  if (!detail.empty()) text += ": " + detail;
  return text;
}

std::expected<void, FileError> write_private_file(const std::filesystem::path& target,
                                                  std::string_view content) {
  auto pending = PendingFile::write(target, content);
  if (!pending) return std::unexpected(std::move(pending.error()));
  return pending->commit();
}

}  // namespace tq_platform::files
