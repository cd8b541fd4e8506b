// The host-facing loading entry points: they choose between the flat
// database (flatdb/) and the region-dump database (ruledb/loader.h), and own
// the database version.
#include "entry/entry.h"

#include "flatdb/flatdb.h"
#include "include/velk/loader.h"
#include "ruledb/loader.h"
#include "ruledb/script_rules.h"
#include "util/opts.h"

int32_t velk_database_version = VELK_DB_VERSION_REGION;

VELK_API int32_t velk_make_global_copy(const velk_load_opts* opts) {
  velk_database_version = VELK_DB_VERSION_REGION;
  const char* app = opts != nullptr ? opts->app_name : nullptr;
  velk_obtained_region got;
  // Every file of this load, and every per-script file opened later for it,
  // comes from the set the live link names now.
  velk_resolve_set_dir();

  if (opts != nullptr && opts->dump_path != nullptr) {
    switch (velk_restore_locked(opts->dump_path, &got)) {
      case velk_lock_outcome::no_lock_file: return VELK_LOAD_NO_LOCK_FILE;
      case velk_lock_outcome::lock_failed: return VELK_LOAD_LOCK_FAILED;
      case velk_lock_outcome::taken: break;
    }
  } else {
    // Every outcome of this path either loads or leaves nothing loaded, so
    // the database of an earlier load goes first; a mapped copy of the same
    // file can then take its address again.
    velk_free_global_copy();
    if (velk_pd_database_init() != 0) {
      velk_database_version = VELK_DB_VERSION_FLAT;
      velk_ruledb_take_static(app);
      return VELK_LOAD_OK;
    }
    if (!velk_obtain_installed(&got)) {
      got.drop();
      velk_free_global_copy();
      return VELK_LOAD_NO_REGION;
    }
  }

  // A database loaded before is replaced: release it (its white-list entries
  // would point into the buffer the new white-list is read into).
  velk_free_global_copy();
  if (got.region == nullptr) return VELK_LOAD_NO_REGION;
  return velk_ruledb_take_region(&got, app) ? VELK_LOAD_OK : VELK_LOAD_NO_ROOT;
}

VELK_API void velk_free_global_copy(void) {
  velk_ruledb_unload();
  velk_pd_database_deinit();
}

VELK_API int32_t velk_get_database_version(void) { return velk_database_version; }

VELK_API void velk_set_database_version(int32_t version) { velk_database_version = version; }

VELK_API void velk_free_queue(void) { velk_reset_script_rules(); }
