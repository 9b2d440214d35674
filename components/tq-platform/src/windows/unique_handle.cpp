#include "tq_platform/unique_handle.hpp"

#include <windows.h>

namespace tq_platform {

void UniqueHandle::reset(NativeHandle handle) noexcept {
  if (holds_object(handle_)) CloseHandle(handle_);
  handle_ = handle;
}

}  // namespace tq_platform
