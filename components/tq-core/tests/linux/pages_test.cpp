#include "tq_core/pages.hpp"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// This process's anonymous resident memory, in KiB.
long resident_anonymous_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "RssAnon:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return -1;
}

TEST(Pages, ABlockIsResidentWhileHeldAndGoneWhenReleased) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's builds take the blocks from its heap";
#endif
  constexpr std::size_t kBytes = 16 << 20;
  const long before = resident_anonymous_kib();
  ASSERT_GE(before, 0);
  auto block = tq_core::pages::array<std::uint8_t>(kBytes);
  // Large blocks start on a huge-page boundary, so that all of them can be in huge pages.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % (2 << 20), 0u);
  for (std::size_t i = 0; i < kBytes; i += 4096) block[i] = 1;
  const long held = resident_anonymous_kib();
  block.reset();
  const long after = resident_anonymous_kib();
  EXPECT_GE(held - before, 15 << 10);
  EXPECT_GE(held - after, 15 << 10);
}

}  // namespace
