#include "tq_platform/unique_handle.hpp"

#include <utility>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tq_platform {
namespace {

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// A descriptor closed twice may be another's by then; one never closed is a leak.
TEST(UniqueHandle, ClosesWhatItHoldsOnceAndNothingItHandedOver) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    UniqueHandle read_end(ends[0]);
    UniqueHandle holder(std::move(read_end));
    EXPECT_FALSE(read_end);
    UniqueHandle write_end(ends[1]);
    const int handed = write_end.release();
    EXPECT_FALSE(write_end);
    write_end.reset(handed);
    // Replacing closes what was held before.
    holder = std::move(write_end);
    EXPECT_FALSE(is_open(ends[0]));
    EXPECT_TRUE(is_open(ends[1]));
    EXPECT_EQ(holder.get(), ends[1]);
  }
  EXPECT_FALSE(is_open(ends[1]));
}

}  // namespace
}  // namespace tq_platform
