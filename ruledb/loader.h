// Region-dump database loading: the file choice, the locked restore, the
// white-list and the install of a root, for the entry points of
// entry/loader.cpp, which choose between this form and the flat database.
//
// The root record, the region, its release function, the static root and
// the views are the database state of ruledb.h; these steps fill them only
// through velk_ruledb_install_root / velk_ruledb_install_static_root and
// empty them through velk_ruledb_clear_root.
//
// Choice of files (paths under the set directory of util/opts.h, which the
// load resolves once at its start), once the flat database has been
// refused:
//   1. the newer of "sigs/PA_RULES_VERSION/.rules" (signature update)
//      and ".rules" (base); equal modification seconds favour the update;
//   2. its ".rulesdump" (same directory), when its modification second is
//      not older and it maps at its recorded address: used in place;
//   3. else the ".rules" itself, restored under a shared whole-file fcntl
//      lock on ".velk-lock" (in the root: one lock for every generation)
//      that waits as long as needed.
// A damaged or misplaced ".rulesdump" only costs the fall-back to step 3.
//
// Validation at load: a region read from a file is taken only when its
// header describes exactly the bytes read and its pointer table lies inside
// them (velk_open_mapped_region, velk_open_dump_region), and the root must be
// a whole record inside the region. A mapped ".rulesdump" is used in place
// and not walked: it loads in constant time, whatever its size, and is
// trusted as the installer's checked output; each of its expressions is
// brought to host order, if it needs it, the first time it is matched
// (detection/stored_regex.h). A restored ".rules" (velk_restore_locked) is
// heap memory that the restore has just read: its expressions are brought
// to host order there and then, and the region is walked whole before it is
// handed on (velk_accept_restored_rules, ruledb/region_check.h) and refused,
// as a failed restore, when anything the checks follow leads outside it.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "include/velk/records.h"

// File names under the options directory.
inline constexpr const char velk_rules_update_rel[] = "sigs/PA_RULES_VERSION/.rules";
inline constexpr const char velk_rules_base_rel[] = ".rules";
inline constexpr const char velk_lock_file_rel[] = ".velk-lock";
inline constexpr const char velk_default_whitelist_rel[] = "rules_whitelist";
inline constexpr const char velk_app_whitelist_dir_rel[] = "applications/";
// Suffix of a mapped copy: ".rules" + "dump" = ".rulesdump".
inline constexpr const char velk_mapped_suffix[] = "dump";

// A region obtained by a load and not yet installed, with its release.
struct velk_obtained_region {
  void* region = nullptr;
  void (*release)(void*) = std::free;

  void drop() {
    if (region != nullptr) release(region);
    region = nullptr;
  }
};

// Why a locked restore was not tried.
enum class velk_lock_outcome { taken, no_lock_file, lock_failed };

// Restores the region dump at path under the shared lock on the lock file
// (a lock file that is not a regular file counts as missing). out->region is
// null when the lock was had but the restore failed.
velk_lock_outcome velk_restore_locked(const char* path, velk_obtained_region* out);

// Chooses among the installed ".rules" copies (only regular files count)
// and obtains the region: the mapped copy when it is not older and maps,
// else the restored ".rules". Returns false (nothing obtained) when no copy
// exists, the chosen one can no longer be examined, or the lock cannot be
// had; a failed restore returns true with no region. Records the chosen
// path as the database path.
bool velk_obtain_installed(velk_obtained_region* out);

// Installs the obtained region's entry 0 as the root (the region is released
// and false returned when it is not a whole record inside it), then reads
// the white-list of app_name (null for the default), runs the byte-order
// pass and loads the script list.
bool velk_ruledb_take_region(velk_obtained_region* got, const char* app_name);

// The flat form's share of a load: the static root, the white-list of
// app_name into it, the script list.
void velk_ruledb_take_static(const char* app_name);

// Drops the root and its white-list, the region, the views, the per-script
// rules and their list.
void velk_ruledb_unload();
