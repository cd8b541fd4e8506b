// A counting allocator for benchmark programs: replaces the malloc family
// of the whole process so that a benchmark can show that a path allocates
// nothing. Include it from exactly one file of a benchmark program; set
// g_counting around the measured loop and read g_allocs. Under
// AddressSanitizer (which owns the malloc family) it counts nothing and
// VELK_BENCH_COUNT_ALLOCS is 0.
#pragma once

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VELK_BENCH_COUNT_ALLOCS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELK_BENCH_COUNT_ALLOCS 0
#endif
#endif
#ifndef VELK_BENCH_COUNT_ALLOCS
#define VELK_BENCH_COUNT_ALLOCS 1
#endif

// ---- counting allocator -------------------------------------------------------

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocs{0};
inline void count() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if VELK_BENCH_COUNT_ALLOCS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  count();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  count();
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  count();
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  count();
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
  count();
  return __libc_memalign(a, n);
}
int posix_memalign(void** p, size_t a, size_t n) {
  count();
  *p = __libc_memalign(a, n);
  return *p != nullptr ? 0 : 12;
}
void free(void* p) { __libc_free(p); }
}
#endif
