#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

// Working memory of megabytes for one piece of work, such as a screenshot's images. It is taken
// from the system when asked for and given back whole when released, so none of it stays resident
// between screenshots minutes apart; and it is made ready in one go, instead of one page fault for
// every 4 KiB its first write touches, which a virtual machine makes dear.
namespace tq_core::pages {

// Readies the pages of [address, address + bytes) for writing, leaving their contents as they are:
// where the system allows it, the whole 2 MiB blocks inside the range in pages of that size, and
// all of it in one call. Advice the system does not take leaves the first writes to fault as
// before.
void prepare(void* address, std::size_t bytes) noexcept;

struct Release {
  std::size_t bytes = 0;  // of the mapping that starts at the address
  void operator()(void* address) const noexcept;
};

template <class T>
using Array = std::unique_ptr<T[], Release>;

// Memory for `bytes` that the caller writes before it reads (its contents are unspecified),
// prepared as above; blocks of 2 MiB or more start on a 2 MiB boundary. Throws std::bad_alloc.
// `taken` receives the size Release needs.
void* take(std::size_t bytes, std::size_t& taken);

template <class T>
Array<T> array(std::size_t count) {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>,
                "the memory holds no constructed objects");
  if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
  std::size_t taken = 0;
  void* memory = take(count * sizeof(T), taken);
  return Array<T>(static_cast<T*>(memory), Release{taken});
}

}  // namespace tq_core::pages
