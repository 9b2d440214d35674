#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tq_core::detail {

// SHA-1 of `data` (for name-based identifiers only); none when the library fails, which only an
// allocation failure inside it can make happen. Each platform has its own: OpenSSL's libcrypto
// on Linux, the system's CNG on Windows.
std::optional<std::array<std::uint8_t, 20>> sha1(std::span<const std::uint8_t> data);

}  // namespace tq_core::detail
