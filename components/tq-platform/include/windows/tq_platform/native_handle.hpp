#pragma once

// The system's reference to an open object on Windows: a HANDLE. Included by
// tq_platform/unique_handle.hpp.

#include <cstdint>

namespace tq_platform {

using NativeHandle = void*;
inline constexpr NativeHandle kNoHandle = nullptr;

// Calls that make handles answer a failure with a null handle or, the file calls, with
// INVALID_HANDLE_VALUE: neither refers to anything.
inline bool holds_object(NativeHandle handle) {
  return handle != nullptr && handle != reinterpret_cast<NativeHandle>(std::intptr_t{-1});
}

}  // namespace tq_platform
