#pragma once

#include "tq_platform/unique_handle.hpp"

namespace tolvenar_desktop::platform {

// The desktop's descriptors have the owner that every component's have.
using Fd = tq_platform::UniqueHandle;

}  // namespace tolvenar_desktop::platform
