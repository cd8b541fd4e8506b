// Database loader: chooses and loads the rule database, and drops it.
//
// The root record, the region, its release function, the static root and
// the views are the database state of ruledb.h; the loader fills them only
// through velk_ruledb_install_root / velk_ruledb_install_static_root and
// empties them through velk_ruledb_clear_root. It owns the database version.
//
// Choice of files (installed-files path):
//   1. the flat database, when velk_pd_database_init accepts one;
//   2. else the newer of "sigs/PA_RULES_VERSION/.rules" (signature update)
//      and ".rules" (base); equal modification seconds favour the update;
//   3. its ".rulesdump" (same directory), when its modification second is
//      not older and it maps at its recorded address: used in place;
//   4. else the ".rules" itself, restored under a shared whole-file fcntl
//      lock on ".velk-lock" that waits as long as needed.
// A damaged or misplaced ".rulesdump" only costs the fall-back to step 4.
//
// Validation at load: a region read from a file is taken only when its
// header describes exactly the bytes read and its pointer table lies inside
// them (velk_open_mapped_region, velk_open_dump_region), and the root must be
// a whole record inside the region. Nothing at load walks the region: a
// mapped dump is used in place, whatever its size, and each expression is
// brought to host order, if it needs it, the first time it is matched
// (detection/stored_regex.h).
#pragma once

#include <cstdint>

#include "include/velk/loader.h"
#include "include/velk/records.h"

// 0 while a region-dump database is in use (or none), 1 while the flat
// database is. Set to 0 at the start of every load.
extern int32_t velk_database_version;

// File names under the options directory.
inline constexpr const char velk_rules_update_rel[] = "sigs/PA_RULES_VERSION/.rules";
inline constexpr const char velk_rules_base_rel[] = ".rules";
inline constexpr const char velk_lock_file_rel[] = ".velk-lock";
inline constexpr const char velk_default_whitelist_rel[] = "rules_whitelist";
inline constexpr const char velk_app_whitelist_dir_rel[] = "applications/";
// Suffix of a mapped copy: ".rules" + "dump" = ".rulesdump".
inline constexpr const char velk_mapped_suffix[] = "dump";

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

// Takes a shared (read) record lock over the whole of fd, waiting for it
// (interrupted waits are resumed). 0, or -1 when the lock cannot be had.
int velk_lock_shared_wait(int fd);
