#include "tq_core/random.hpp"

#include <sodium.h>

namespace tq_core {

bool fill_os_random(std::span<std::byte> out) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return false;
  randombytes_buf(out.data(), out.size());
  return true;
}

std::optional<std::uint64_t> os_random_u64() {
  std::uint64_t value;
  if (!fill_os_random(std::as_writable_bytes(std::span(&value, 1)))) return std::nullopt;
  return value;
}

}  // namespace tq_core
