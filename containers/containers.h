// Containers: the string map and the reverse-ordered string set.
//
// The records and the C interface are in include/velk/containers.h; this
// header adds the internal steps of the map and the C++ convenience layer
// over the typed maps. The module owns no state.
//
// Memory: a map's writing functions take the allocator of the memory the map
// lives in (heap by default, a region through velk_region_allocator); a set
// records its region and allocates from it itself. Reading never allocates,
// so maps and sets inside a restored or mapped region are used in place.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "include/velk/containers.h"

// ---- Allocation seam -------------------------------------------------------
//
// The memory a map is written in. Each function gets the context first.
// alloc and realloc return null when memory ran out; realloc then leaves the
// old block as it was, and realloc of null allocates. Not part of the
// exported interface: the engine writes heap maps only, and the rule-file
// writers link the engine's objects directly.
struct velk_allocator {
  void* context;
  void* (*alloc_fn)(void* context, size_t size);
  void* (*realloc_fn)(void* context, void* p, size_t size);
  void (*free_fn)(void* context, void* p);
};

// malloc, realloc and free. The record is static; never null.
const velk_allocator* velk_heap_allocator();

// brp_malloc, brp_realloc and brp_free on the given region.
velk_allocator velk_region_allocator(void* region);

// The writing operations of the map on memory that comes from `a`; the plain
// map_set_, map_increment_int_, map_remove_ and map_deinit_ are these on the
// heap allocator.
int map_set_using_(map_core* m, const char* key, const void* value, int value_size,
                   const velk_allocator* a);
int map_increment_int_using_(map_core* m, const char* key, int value_size, const velk_allocator* a);
void map_remove_using_(map_core* m, const char* key, const velk_allocator* a);
void map_deinit_using_(map_core* m, const velk_allocator* a);

// The key hash of the file formats (see include/velk/containers.h).
uint32_t map_hash_(const char* key);

namespace velk {

// ---- Typed maps ------------------------------------------------------------
//
// M is any record declared with VELK_MAP_T(T). These helpers follow the typed
// map's contract: lookups and iterations store the value pointer in `found`,
// insertions go through `staged`.
//
// Pointers into a map inside a region are unaligned: use map_load there, and
// dereference map_find's result only for heap maps (whose value areas are
// 8-byte aligned).

template <class M>
using map_value_type = std::remove_cvref_t<decltype(M::staged)>;

template <class M>
inline map_core* map_core_of(M& m) {
  static_assert(offsetof(M, core) == 0 && offsetof(M, found) == sizeof(map_core));
  return reinterpret_cast<map_core*>(&m);
}
template <class M>
inline const map_core* map_core_of(const M& m) {
  return reinterpret_cast<const map_core*>(&m);
}

// Pointer to the key's value (also stored in m.found), or null.
template <class M>
inline map_value_type<M>* map_find(M& m, const char* key) {
  auto* v = static_cast<map_value_type<M>*>(map_get_(map_core_of(m), key));
  m.found = v;
  return v;
}

// Copies the key's value into *out: true when the key is present. Safe for
// maps inside a region.
template <class M>
inline bool map_load(M& m, const char* key, map_value_type<M>* out) {
  const void* v = map_find(m, key);
  if (v == nullptr) return false;
  std::memcpy(static_cast<void*>(out), v, sizeof *out);
  return true;
}

// Sets key to value (through `staged`); 0 or -1 as map_set_.
template <class M>
inline int map_put(M& m, const char* key, const map_value_type<M>& value,
                   const velk_allocator* a = velk_heap_allocator()) {
  m.staged = value;
  const char* staged = reinterpret_cast<const char*>(&m) + offsetof(M, staged);
  return map_set_using_(map_core_of(m), key, staged, static_cast<int>(sizeof(map_value_type<M>)), a);
}

// The next key of an iteration, storing its value pointer in `found` (null at
// the end).
template <class M>
inline const char* map_next(M& m, map_iter* it) {
  const char* key = map_next_(map_core_of(m), it);
  m.found = static_cast<map_value_type<M>*>(map_value_(it));
  return key;
}

// Releases every node and zero-fills the whole typed map.
template <class M>
inline void map_clear(M& m, const velk_allocator* a = velk_heap_allocator()) {
  map_deinit_using_(map_core_of(m), a);
  std::memset(static_cast<void*>(&m), 0, sizeof m);
}

}  // namespace velk
