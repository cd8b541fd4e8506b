/* velk/loader.h - part of the engine interface; include <velk_engine.h>.
 *
 * Loading and unloading the rule database, its form, and the release of the
 * per-script rule cache.
 *
 * The installed files lie in the options directory
 * ("/usr/share/velk-php-opts/" in production builds):
 *
 *   .rules.v2                          flat database (both locations are
 *   sigs/PA_RULES_VERSION/.rules.v2    tried first, see velk/flatdb.h)
 *   sigs/PA_RULES_VERSION/.rules       signature-update copy of the region
 *   sigs/PA_RULES_VERSION/.rulesdump   dump, and its directly mapped copy
 *   .rules, .rulesdump                 base copy and its mapped copy
 *   .velk-lock                         lock file shared with the installer
 *   rules_whitelist                    default rules white-list
 *   applications/<name>_rules_whitelist  an application's white-list
 *   phpvelk.compiled.rules/            per-script rule files and their list
 *
 * Between processes the only coordination is a record lock on ".velk-lock":
 * every restore of a ".rules" file runs under a shared lock on the whole
 * file, waiting as long as needed, so an installer that holds it exclusively
 * while it replaces rule files is never read half-way. Mapped dumps and the
 * flat database are used without the lock.
 *
 * One thread at a time loads, unloads or checks; nothing here prints. */
#ifndef VELK_LOADER_H
#define VELK_LOADER_H

#include "export.h"

VELK_EXTERN_C_BEGIN

/* Optional argument of velk_make_global_copy. */
typedef struct velk_load_opts {
  /* Region dump file to restore directly (under the lock, without trying the
   * flat database or a mapped copy); NULL = use the installed files. */
  const char *dump_path;
  /* Application whose white-list applies ("applications/<name>_rules_whitelist");
   * NULL, or a name beginning with "-1", selects the default white-list. A
   * name holding '/' names no application file: no white-list is read. */
  const char *app_name;
} velk_load_opts;

/* Results of velk_make_global_copy. */
#define VELK_LOAD_OK 0            /* a database is loaded (region dump or flat) */
#define VELK_LOAD_NO_LOCK_FILE 1  /* dump_path given, lock file cannot be opened; nothing changed */
#define VELK_LOAD_NO_REGION 2     /* nothing could be restored; nothing is loaded */
#define VELK_LOAD_NO_ROOT 3       /* the restored region has no root; nothing is loaded */
#define VELK_LOAD_LOCK_FAILED 4   /* dump_path given, waiting for the lock failed; nothing changed */

/* Values of the database version. */
#define VELK_DB_VERSION_REGION 0  /* region-dump database (or none) */
#define VELK_DB_VERSION_FLAT 1    /* flat database */

/* Makes a rule database current for the process. opts may be NULL.
 *
 * Without a dump_path: the flat database when one can be mapped (version 1,
 * velk_get_global_data returns an all-zero root but for its white-list);
 * otherwise the newer of the two ".rules" copies (equal modification seconds
 * favour the signature-update copy), through its ".rulesdump" when that is
 * not older and maps at its address, else restored under the shared lock.
 * Then the white-list is read, every stored expression is brought to this
 * machine's byte order and the per-script rule list is loaded.
 *
 * A database loaded before is released, never leaked: with a dump_path once
 * the restore has been tried, without one before the installed files are
 * read (so that their mapped copy can take its address again). Results 1
 * and 4 leave it as it was; after 2 and 3 nothing is loaded. The version
 * reads 0 after every result but a flat load. Returns one of VELK_LOAD_*. */
VELK_API int32_t velk_make_global_copy(const velk_load_opts *opts);

/* Drops whatever is loaded: the root and its white-list, the region, every
 * view, the per-script rules and their list, the flat database. Safe when
 * nothing is loaded. The version and the database path keep their values. */
VELK_API void velk_free_global_copy(void);

/* Plain read and write of the database version (VELK_DB_VERSION_*). */
VELK_API int32_t velk_get_database_version(void);
VELK_API void velk_set_database_version(int32_t version);

/* Releases the per-script rule cache: every rule file opened since the last
 * release is closed, and each script name is looked up again on its next
 * check. Rules returned from that cache become invalid. */
VELK_API void velk_free_queue(void);

VELK_EXTERN_C_END

#endif
