#pragma once

#include <utility>

// NativeHandle, kNoHandle and holds_object of the platform.
#include "tq_platform/native_handle.hpp"  // IWYU pragma: export

namespace tq_platform {

// Owns one of the system's references to an open object (a file descriptor on Linux, a HANDLE on
// Windows) and closes it once: when it is released, replaced or reset. Move-only; a moved-from
// owner holds nothing.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(NativeHandle handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  explicit operator bool() const { return holds_object(handle_); }
  NativeHandle get() const { return handle_; }
  // Hands the reference over without closing it.
  NativeHandle release() { return std::exchange(handle_, kNoHandle); }
  // Closes what it holds, if anything (a failure to close is not reported: where it matters,
  // release() and close it yourself), and takes `handle` instead.
  void reset(NativeHandle handle = kNoHandle) noexcept;

 private:
  NativeHandle handle_ = kNoHandle;
};

}  // namespace tq_platform
