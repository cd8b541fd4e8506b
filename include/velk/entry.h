/* velk/entry.h - part of the engine interface; include <velk_engine.h>.
 *
 * The entry points that choose between the two database forms (the flat
 * database of velk/flatdb.h and the region-dump database of
 * velk/records.h) besides loading (velk/loader.h): the request-start check
 * and the signature of the database in use. */
#ifndef VELK_ENTRY_H
#define VELK_ENTRY_H

#include "export.h"
#include "detection.h"

VELK_EXTERN_C_BEGIN

/* The check made once at request start, before any flow exists. In flat mode
 * the flat database's request-start scan decides. Otherwise the groups are
 * selected as by velk_check_chain and only request-start rules (flags value
 * 8) of at least min_level are tried, in order; one matches when its
 * script-name test passes, name is not a target of the database, and (unless
 * its mark_mode is 1) the empty flow is not a false positive of its own
 * false-positive set, or of the global one when it has none. No per-script
 * rules are tried. The internal and log verdicts apply as for
 * velk_check_chain. name may be NULL (it is then no target). */
VELK_API void velk_check_chain_rinit(velk_check_result *result, int32_t log_flag,
                                     int32_t min_level, int32_t group_id, const char *name);

/* Signature of the database in use (the flat database's, widened with its
 * sign), or 0 when none is loaded. */
VELK_API int64_t velk_get_current_db_sig(void);

VELK_EXTERN_C_END

#endif
