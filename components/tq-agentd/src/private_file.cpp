#include "private_file.hpp"

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>

#include "tq_core/uuid.hpp"

namespace tq_agentd::detail {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::error_code last_stream_error() {
  const int code = errno;
  return code != 0 ? std::error_code(code, std::generic_category())
                   : std::make_error_code(std::errc::io_error);
}

std::expected<void, FileError> create_private_folders(const fs::path& dir) {
  // One by one, so that each folder created here gets its mode before anything enters it.
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    std::error_code ec;
    if (fs::create_directory(partial, ec)) {
      fs::permissions(partial, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (ec) return std::unexpected(FileError{ec, partial});
    } else if (ec) {
      return std::unexpected(FileError{ec, partial});
    }
  }
  return {};
}

std::expected<PendingFile, FileError> PendingFile::write(const fs::path& target,
                                                         std::string_view content) {
  fs::path temp = target.parent_path() / ("." + target.filename().string() + "." +
                                          tq_core::fmt_uuid_hyphenated(tq_core::new_uuid_v7()));
  auto fail = [&](std::error_code code) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(FileError{code, target});
  };
  errno = 0;
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) return fail(last_stream_error());
  std::error_code ec;
  fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  if (ec) return fail(ec);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return fail(last_stream_error());
  return PendingFile(target, std::move(temp));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

PendingFile::~PendingFile() {
  if (temp_.empty()) return;
  std::error_code ignored;
  fs::remove(temp_, ignored);
}

std::expected<void, FileError> PendingFile::commit() {
  std::error_code ec;
  fs::rename(temp_, target_, ec);
  if (ec) return std::unexpected(FileError{ec, target_});
  temp_.clear();
  return {};
}

}  // namespace tq_agentd::detail
