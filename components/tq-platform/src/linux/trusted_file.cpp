// read_trusted_file: the path is walked one component at a time through open folder descriptors,
// so that every symbolic link is seen (and its owner checked) where the kernel would follow it,
// and nothing can be swapped between a check and the open that relies on it.
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_descriptor.hpp"
#include "tq_platform/files.hpp"
#include "tq_platform/unique_handle.hpp"

namespace tq_platform::files {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int kMostLinks = 40;

bool trusted_owner(uid_t owner) {
  return owner == ::geteuid() || owner == 0;
}

std::expected<std::string, FileError> link_target(int link_fd, const fs::path& shown) {
  std::string target(256, '\0');
  for (;;) {
    // An empty name reads the link that an O_PATH descriptor stands for.
    const ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
    if (n < 0) return std::unexpected(detail::os_error(errno, shown));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::expected<std::string, FileError> read_if_trusted(int fd, const fs::path& path) {
  if (auto regular = detail::require_regular(fd, path); !regular)
    return std::unexpected(std::move(regular.error()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(detail::os_error(errno, path));
  std::string why;
  if (!trusted_owner(st.st_uid))
    why = fmt::format("it belongs to user {}", st.st_uid);
  else if ((st.st_mode & S_IWOTH) != 0)
    why = fmt::format("other users can write to it (mode {:04o})", st.st_mode & 07777);
  else if ((st.st_mode & S_IWGRP) != 0)
    why = fmt::format("its group can write to it (mode {:04o})", st.st_mode & 07777);
  if (!why.empty())
    return std::unexpected(FileError{make_error_code(FileErrc::not_trusted), path, why});
  return detail::read_all(fd, path);
}

}  // namespace

std::expected<std::optional<std::string>, FileError> read_trusted_file(const fs::path& path) {
  using Result = std::expected<std::optional<std::string>, FileError>;
  const auto failed = [&path](int error) -> Result {
    if (error == ENOENT || error == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(detail::os_error(error, path));
  };

  std::deque<std::string> pending;
  const auto walk_next = [&pending](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p.relative_path()) parts.push_back(part.string());
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  const auto open_root = [] { return UniqueHandle(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); };

  UniqueHandle dir = path.is_absolute()
                         ? open_root()
                         : UniqueHandle(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failed(errno);
  fs::path walked = path.is_absolute() ? fs::path("/") : fs::path();
  walk_next(path);
  int links = 0;

  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    const fs::path here = walked / name;
    if (pending.empty()) {
      // The file itself; O_NOFOLLOW makes a link at its place fail with ELOOP, handled below.
      UniqueHandle file(::openat(dir.get(), name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (file) {
        auto content = read_if_trusted(file.get(), path);
        if (!content) return std::unexpected(std::move(content.error()));
        return std::optional<std::string>(std::move(*content));
      }
      if (errno != ELOOP) return failed(errno);
    }
    UniqueHandle node(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node) return failed(errno);
    struct stat st {};
    if (::fstat(node.get(), &st) != 0) return failed(errno);
    if (S_ISLNK(st.st_mode)) {
      if (!trusted_owner(st.st_uid))
        return std::unexpected(
            FileError{make_error_code(FileErrc::not_trusted), path,
                      fmt::format("it is reached through the link {}, which belongs to user {}",
                                  here.string(), st.st_uid)});
      if (++links > kMostLinks) return failed(ELOOP);
      auto target = link_target(node.get(), path);
      if (!target) return std::unexpected(std::move(target.error()));
      const fs::path next(*target);
      if (next.is_absolute()) {
        dir = open_root();
        if (!dir) return failed(errno);
        walked = "/";
      }
      walk_next(next);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
    // ".." is taken from the folder actually reached, as the kernel does.
    dir = std::move(node);
    walked = name == ".." ? walked.parent_path() : here;
  }
  // The path ends in a folder ("/", ".", or a trailing "..").
  return std::unexpected(detail::os_error(EISDIR, path));
}

}  // namespace tq_platform::files
