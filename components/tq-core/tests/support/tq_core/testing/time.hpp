#pragma once

// Instants for tests: from a text the test knows to be valid, or from the epoch.

#include <cstdint>
#include <string_view>

#include "tq_core/time.hpp"

namespace tq_core::testing {

inline Timestamp at(std::string_view rfc3339) {
  return Timestamp::parse_rfc3339(rfc3339).value();
}

inline Timestamp at(std::int64_t secs, std::uint32_t nanos = 0) {
  return Timestamp::from_unix(secs, nanos).value();
}

inline Timestamp at_ms(std::int64_t ms) {
  return Timestamp::from_unix_millis(ms);
}

}  // namespace tq_core::testing
