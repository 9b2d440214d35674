#include "tq_platform/unique_handle.hpp"

#include <unistd.h>

namespace tq_platform {

void UniqueHandle::reset(NativeHandle handle) noexcept {
  // Never retried on EINTR: on Linux the descriptor is released either way.
  if (holds_object(handle_)) ::close(handle_);
  handle_ = handle;
}

}  // namespace tq_platform
