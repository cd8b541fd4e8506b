// The allocator of maps built inside a region: every node and bucket array
// comes from the region's own heap, so the map is dumped with it.

#include "containers/containers.h"
#include "include/brp_storage.h"

namespace {

void* region_alloc(void* region, size_t size) { return brp_malloc(region, size); }
void* region_realloc(void* region, void* p, size_t size) { return brp_realloc(region, p, size); }
void region_free(void* region, void* p) { brp_free(region, p); }

}  // namespace

velk_allocator velk_region_allocator(void* region) {
  return velk_allocator{region, region_alloc, region_realloc, region_free};
}
