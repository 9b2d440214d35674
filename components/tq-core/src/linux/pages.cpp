#include "tq_core/pages.hpp"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace tq_core::pages {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// The address sanitizer checks the bounds of its heap's blocks, not of mappings of our own, which
// would hide an overrun of an image: its builds take the blocks from the heap.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFromHeap = true;
#else
constexpr bool kFromHeap = false;
#endif

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::uintptr_t round_up(std::uintptr_t value, std::uintptr_t unit) {
  return (value + unit - 1) / unit * unit;
}

}  // namespace

void prepare(void* address, std::size_t bytes) noexcept {
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  const auto page = page_size();
  const auto begin = round_up(start, page);
  const auto end = (start + bytes) / page * page;
  if (end <= begin) return;
  // Transparent huge pages are often offered only where asked for; 512 times fewer faults, and
  // the host maps one large page instead of 512 small ones.
  const auto huge_begin = round_up(begin, kHugePage);
  const auto huge_end = end / kHugePage * kHugePage;
  if (huge_end > huge_begin)
    madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void* take(std::size_t bytes, std::size_t& taken) {
  if constexpr (kFromHeap) {
    taken = 0;  // tells Release the block is the heap's
    return ::operator new(std::max<std::size_t>(bytes, 1));
  }
  const auto page = page_size();
  if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  const std::size_t length = std::max<std::size_t>(round_up(bytes, page), page);
  // A huge page must start on a boundary of its size: map one more, give back what lies outside.
  const std::size_t slack = length >= kHugePage ? kHugePage : 0;
  void* raw =
      mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const auto aligned = slack != 0 ? round_up(start, kHugePage) : start;
  if (aligned > start) munmap(raw, aligned - start);
  const auto end = aligned + length, mapped_end = start + length + slack;
  if (mapped_end > end) munmap(reinterpret_cast<void*>(end), mapped_end - end);
  void* memory = reinterpret_cast<void*>(aligned);
  prepare(memory, length);
  taken = length;
  return memory;
}

void Release::operator()(void* address) const noexcept {
  if (address == nullptr) return;
  if (bytes == 0)
    ::operator delete(address);
  else
    munmap(address, bytes);
}

}  // namespace tq_core::pages
