// The cheap mapped-address test.
//
// The kernel is asked (mincore on one page) only for pages outside the range
// already known to be mapped; the range then widens to include the page. It
// only grows, so after a few calls most engine pointers are answered by two
// comparisons. Pages between two mapped ones count as mapped: the test guards
// against wild pointers, it is not a memory map.
//
// The range is process-wide and updated without a lock. Its bounds are
// relaxed atomics so that concurrent callers race benignly: each bound only
// ever holds a page that was found mapped.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

#include "util/util.h"

namespace {

std::atomic<uintptr_t> page_size{0};
std::atomic<uintptr_t> known_low{UINTPTR_MAX};  // lowest page found mapped
std::atomic<uintptr_t> known_high{0};           // highest page found mapped

}  // namespace

extern "C" VELK_API int velk_is_valid_ptr(const void* address) {
  uintptr_t ps = page_size.load(std::memory_order_relaxed);
  if (ps == 0) {
    const long v = sysconf(_SC_PAGESIZE);
    ps = v > 0 ? static_cast<uintptr_t>(v) : 4096;
    page_size.store(ps, std::memory_order_relaxed);
  }
  const uintptr_t page = reinterpret_cast<uintptr_t>(address) & ~(ps - 1);
  if (page == 0) return 0;
  if (page >= known_low.load(std::memory_order_relaxed) && page <= known_high.load(std::memory_order_relaxed))
    return 1;
  unsigned char vec[1];
  int r;
  do {
    r = mincore(reinterpret_cast<void*>(page), ps, vec);
  } while (r != 0 && errno == EAGAIN);
  if (r != 0) return 0;
  if (page < known_low.load(std::memory_order_relaxed)) known_low.store(page, std::memory_order_relaxed);
  if (page > known_high.load(std::memory_order_relaxed)) known_high.store(page, std::memory_order_relaxed);
  return 1;
}
