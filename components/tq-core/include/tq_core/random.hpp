#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tq_core {

// The operating system's secure random source (getrandom, through libsodium): the one source of
// random bits in the agent. False when the source cannot be used; callers decide what that means
// (identifiers cannot be made without it, a scheduling jitter falls back to none).
bool fill_os_random(std::span<std::byte> out);

// Eight bytes from that source as one number, or none when it cannot be used.
std::optional<std::uint64_t> os_random_u64();

}  // namespace tq_core
