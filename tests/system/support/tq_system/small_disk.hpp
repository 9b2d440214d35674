#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

// A small file system of its own (tmpfs) mounted over a folder, which a test can fill to the last
// byte and free again: a real full disk for the agent's database. Mounting needs root; without
// it (or where mounting is not allowed) `skip_reason` says why and the test skips.
namespace tq_system {

class SmallDisk {
 public:
  SmallDisk(std::filesystem::path where, std::string size) : where_(std::move(where)) {
    if (::geteuid() != 0) {
      skip_reason_ = "mounting a small disk needs root";
      return;
    }
    std::filesystem::create_directories(where_);
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      skip_reason_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }

  const std::optional<std::string>& skip_reason() const { return skip_reason_; }

  // Takes every free byte, as other programs filling the disk would.
  void fill() {
    std::ofstream filler(filler_path(), std::ios::binary);
    const std::vector<char> block(64 * 1024, '\0');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
           filler.flush()) {
    }
    filler.clear();
    // What did not fit a whole block: a byte at a time.
    while (filler.put('\0') && filler.flush()) {
    }
  }
  void free() { std::filesystem::remove(filler_path()); }

 private:
  std::filesystem::path filler_path() const { return where_ / "filler"; }

  std::filesystem::path where_;
  bool mounted_ = false;
  std::optional<std::string> skip_reason_;
};

}  // namespace tq_system
