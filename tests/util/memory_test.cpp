// The cheap mapped-address test.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "util/util.h"

namespace {

bool kernel_says_mapped(uintptr_t page) {
  unsigned char v;
  return mincore(reinterpret_cast<void*>(page), static_cast<size_t>(sysconf(_SC_PAGESIZE)), &v) == 0;
}

TEST(IsValidPtr, FirstPageNeverValid) {
  EXPECT_EQ(velk_is_valid_ptr(nullptr), 0);
  EXPECT_EQ(velk_is_valid_ptr(reinterpret_cast<void*>(5)), 0);
  EXPECT_EQ(velk_is_valid_ptr(reinterpret_cast<void*>(sysconf(_SC_PAGESIZE) - 1)), 0);
}

TEST(IsValidPtr, LiveMemoryIsValid) {
  int local = 0;
  EXPECT_EQ(velk_is_valid_ptr(&local), 1);
  void* heap = std::malloc(64);
  EXPECT_EQ(velk_is_valid_ptr(heap), 1);
  std::free(heap);
  static const char text[] = "text";
  EXPECT_EQ(velk_is_valid_ptr(text), 1);
  EXPECT_EQ(velk_is_valid_ptr(&local), 1);  // now from the known range
}

// Nothing is ever mapped this low (below the usual mmap_min_addr it cannot
// be), and no page below it was found mapped, so the kernel is asked.
TEST(IsValidPtr, UnmappedPageBelowKnownRangeIsInvalid) {
  const uintptr_t low = 0x10000;
  if (kernel_says_mapped(low)) GTEST_SKIP() << "page 0x10000 is mapped here";
  EXPECT_EQ(velk_is_valid_ptr(reinterpret_cast<void*>(low + 12)), 0);
}

// The known range spans every page between mapped ones, so a hole inside it
// is answered without asking the kernel.
TEST(IsValidPtr, HoleInsideKnownRangeCountsAsMapped) {
  const size_t ps = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* p = static_cast<char*>(mmap(nullptr, 3 * ps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(p, MAP_FAILED);
  EXPECT_EQ(velk_is_valid_ptr(p), 1);
  EXPECT_EQ(velk_is_valid_ptr(p + 2 * ps + 100), 1);
  ASSERT_EQ(munmap(p + ps, ps), 0);
  EXPECT_FALSE(kernel_says_mapped(reinterpret_cast<uintptr_t>(p + ps)));
  EXPECT_EQ(velk_is_valid_ptr(p + ps + 1), 1);
  munmap(p, ps);
  munmap(p + 2 * ps, ps);
}

}  // namespace
