#include "tq_core/pages.hpp"

#include <algorithm>

#include <windows.h>

namespace tq_core::pages {

// Windows commits pages on their first touch and offers large pages only to accounts holding the
// right to lock memory, so there is nothing to ask for ahead.
void prepare(void*, std::size_t) noexcept {}

void* take(std::size_t bytes, std::size_t& taken) {
  void* memory = VirtualAlloc(nullptr, std::max<std::size_t>(bytes, 1), MEM_RESERVE | MEM_COMMIT,
                              PAGE_READWRITE);
  if (memory == nullptr) throw std::bad_alloc();
  taken = bytes;
  return memory;
}

void Release::operator()(void* address) const noexcept {
  if (address != nullptr) VirtualFree(address, 0, MEM_RELEASE);
}

}  // namespace tq_core::pages
