#pragma once

// The device and the user of a test program's cases that need one but no particular one.

#include "tq_core/ids.hpp"

namespace tq_core::testing {

inline const DeviceId kDevice = DeviceId::generate();
inline const UserId kUser = UserId::generate();

}  // namespace tq_core::testing
