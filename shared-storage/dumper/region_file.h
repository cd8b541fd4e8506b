// Region files as the rule database and the script-rule store open them: a
// region read from a file is taken only once its header has been checked
// against the bytes read, and the pointers read from it are checked against
// its extent with velk_region_span.
#pragma once

#include <cstdint>

// The bytes of one region, for checking pointers read from it.
struct velk_region_span {
  uintptr_t base = 0;
  uint64_t size = 0;

  // The region's own extent (from its header); empty for null.
  static velk_region_span of(void* region);

  // True when the len bytes at p lie wholly inside the region (p non-null).
  bool holds(const void* p, uint64_t len) const {
    const uint64_t off = reinterpret_cast<uintptr_t>(p) - base;
    return p != nullptr && off < size && len <= size - off;
  }

  // Most records of record_size bytes the region can hold: the bound on a
  // walk along a list read from it, which ends a cyclic list.
  uint64_t max_records(uint64_t record_size) const { return size / record_size + 1; }
};

// The region of the mapped dump at path (brp_restore_mmap_dump), with its
// release function in *release; or null. The header inside a region comes
// from the file: a region whose header does not describe exactly the bytes
// mapped, or whose pointer table does not lie inside them, is released and
// not returned, so that its pointer table and velk_region_span::of can be
// trusted afterwards.
void* velk_open_mapped_region(const char* path, void (**release)(void*));

// The same for a region dump (brp_restore_dump with the scramble key); the
// region is released with free.
void* velk_open_dump_region(const char* path);
