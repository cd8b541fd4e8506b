// libFuzzer harness for the mapped-dump loader brp_restore_mmap_dump: the
// input is the file. Whatever the header says, the loader must map nothing
// the file does not hold and leave nothing mapped when it refuses. A mapped
// region is then taken as the installer's check takes one
// (velk_fuzz::check_region): a region that passes the region checks is
// installed and checked with a round of calls.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "fuzz/fuzz_checks.h"
#include "include/brp_storage.h"
#include "shared-storage/region.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = memfd_create("velk-fuzz-mapped", 0);
  static char path[64];
  if (fd < 0) return 0;
  if (path[0] == '\0') std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (ftruncate(fd, 0) != 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t w = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (w <= 0) return 0;
    done += static_cast<size_t>(w);
  }
  void (*release)(void*) = nullptr;
  if (void* r = brp_restore_mmap_dump(path, &release)) {
    // Every byte of the region lies in the mapping: touch the first and the last.
    uint64_t data_size = 0;
    __builtin_memcpy(&data_size, data + 24, sizeof data_size);
    volatile uint8_t first = static_cast<uint8_t*>(r)[0];
    volatile uint8_t last = static_cast<uint8_t*>(r)[data_size - 1];
    (void)first;
    (void)last;
    velk_fuzz::check_region(r, data_size, release != nullptr ? release : mmapdumpfile_free);
  }
  return 0;
}
