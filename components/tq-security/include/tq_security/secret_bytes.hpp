#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tq_security {

// Overwrites memory with zeros in a way the compiler may not drop as a dead store.
void secure_wipe(void* data, std::size_t size) noexcept;

// An allocator that wipes every block before it gives it back, so that key material held in a
// container leaves nothing behind when the container grows or is destroyed.
template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <typename U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

// Bytes of a secret on their way to or from the credential store; wiped when released.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace tq_security
