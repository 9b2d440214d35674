#pragma once

// The system's reference to an open object on Linux: a file descriptor. Included by
// tq_platform/unique_handle.hpp.

namespace tq_platform {

using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;

inline bool holds_object(NativeHandle handle) {
  return handle >= 0;
}

}  // namespace tq_platform
