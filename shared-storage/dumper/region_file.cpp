// Region files (see region_file.h).
#include "shared-storage/dumper/region_file.h"

#include <cstdlib>

#include "include/brp_storage.h"
#include "shared-storage/dumper/dump.h"
#include "shared-storage/region.h"

// Opens region files in two steps: a dump reader returns the region with the byte count it really
// spans, then velk::region::fits checks the region against that count before the caller gets it.
velk_region_span velk_region_span::of(void* region) {
  velk_region_span s;
  // The default size 0 makes holds() refuse every pointer.
  if (region == nullptr) return s;
  s.base = reinterpret_cast<uintptr_t>(region);
  s.size = brp_get_region_size(region);
  return s;
}

void* velk_open_mapped_region(const char* path, void (**release)(void*)) {
  void (*rel)(void*) = nullptr;
  uint64_t size = 0;
  void* region = velk::dump::restore_mmap_dump(path, &rel, &size);
  if (region == nullptr) return nullptr;
  if (rel == nullptr) rel = mmapdumpfile_free;
  if (!velk::region::fits(region, size)) {
    // *release is still unwritten on this path, so the mapping has to be undone here.
    rel(region);
    return nullptr;
  }
  *release = rel;
  return region;
}

void* velk_open_dump_region(const char* path) {
  uint64_t size = 0;
  void* region = velk::dump::restore_dump(path, BRP_SCRAMBLE_KEY, &size);
  if (region != nullptr && !velk::region::fits(region, size)) {
    // restore_dump hands over a calloc block, hence free rather than an unmap.
    std::free(region);
    return nullptr;
  }
  return region;
}
