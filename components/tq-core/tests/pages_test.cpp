#include "tq_core/pages.hpp"

#include <cstddef>
#include <cstdint>
#include <new>

#include <gtest/gtest.h>

namespace {

TEST(Pages, EveryByteOfABlockIsItsOwn) {
  // Around the page and huge-page boundaries, where the mapping is rounded and trimmed.
  constexpr std::size_t kSizes[] = {
      0, 1, 4095, 4096, 128 << 10, (2 << 20) - 1, 2 << 20, (2 << 20) + 3, 9 << 20};
  for (const std::size_t size : kSizes) {
    auto a = tq_core::pages::array<std::uint8_t>(size);
    auto b = tq_core::pages::array<std::uint8_t>(size);
    ASSERT_NE(a.get(), nullptr) << size;
    for (std::size_t i = 0; i < size; ++i) {
      a[i] = static_cast<std::uint8_t>(i * 7);
      b[i] = static_cast<std::uint8_t>(~(i * 7));
    }
    for (std::size_t i = 0; i < size; ++i) {
      ASSERT_EQ(a[i], static_cast<std::uint8_t>(i * 7)) << size << " at " << i;
      ASSERT_EQ(b[i], static_cast<std::uint8_t>(~(i * 7))) << size << " at " << i;
    }
  }
}

TEST(Pages, ARequestBeyondMemoryThrows) {
  EXPECT_THROW(tq_core::pages::array<float>(static_cast<std::size_t>(-1) / 2),
               std::bad_array_new_length);
#if !defined(__SANITIZE_ADDRESS__)  // whose heap reports a request it cannot meet and stops
  EXPECT_THROW(tq_core::pages::array<std::uint8_t>(std::size_t{1} << 62), std::bad_alloc);
#endif
}

}  // namespace
