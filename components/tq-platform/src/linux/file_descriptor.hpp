#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include <unistd.h>

#include "tq_platform/files.hpp"

namespace tq_platform::files::detail {

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

FileError os_error(int error, const std::filesystem::path& path);
// EISDIR for a folder, not_regular_file for anything else that is not a regular file.
std::expected<void, FileError> require_regular(int fd, const std::filesystem::path& path);
std::expected<std::string, FileError> read_all(int fd, const std::filesystem::path& path);

}  // namespace tq_platform::files::detail
