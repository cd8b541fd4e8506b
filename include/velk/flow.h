/* velk/flow.h - part of the engine interface; include <velk_engine.h>.
 *
 * The flow: one call-code letter per hooked call, newest first, each
 * followed by '|' (after the calls a, b, c it reads "c|b|a|"), at most 512
 * codes. An upper-case letter marks a call with a dangerous argument.
 *
 * The prepared buffer: 100 text entries of at most 4095 characters that the
 * host fills once per request (entries 0 to 79), fixes, then extends with
 * per-check data and restores. */
#ifndef VELK_FLOW_H
#define VELK_FLOW_H

#include "export.h"

VELK_EXTERN_C_BEGIN

/* ---- Flow ---------------------------------------------------------------- */

#define VELK_QUEUE_AREA 4048   /* bytes of the area the flow is built in */
#define VELK_QUEUE_MAX_CODES 512

/* Reset the flow to the empty string. A code equal to the newest one is
 * folded into it while fewer than limit other operations were reported in
 * between; limit 0 folds nothing. */
VELK_API void velk_queue_buffer_init(uint64_t limit);
/* Report one operation that is not a hooked call. */
VELK_API void velk_queue_buffer_anyop(void);
/* Add one call code. Past 512 codes the oldest one is dropped. */
VELK_API void velk_queue_buffer_add(char letter);
/* The flow string; valid until the next flow operation. */
VELK_API const char *velk_queue_buffer_string(void);
/* Its length in characters. */
VELK_API int velk_queue_buffer_string_len(void);
/* Turn the newest letter to upper case (current locale); no-op when empty. */
VELK_API void velk_queue_buffer_uppercase_last(void);

/* ---- Prepared buffer ----------------------------------------------------- */

#define VELK_PREPARED_ENTRIES 100
#define VELK_PREPARED_REQ_ENTRIES 80
#define VELK_PREPARED_ENTRY_SIZE 4096

/* Empty every entry; count and fixed mark 0. */
VELK_API void velk_clear_prepared_buffer(void);
/* Append request data cut at 4095 characters: 1 added, 0 for NULL text,
 * -1 when 80 entries are in use. */
VELK_API int velk_add_prepared_buffer_req_data(const char *text);
/* Save the current count as the fixed mark and return it. */
VELK_API int velk_fix_prepared_buffer(void);
/* Append per-check data cut at 4095 characters: 1 added, 0 for NULL text,
 * -1 when 100 entries are in use. */
VELK_API int velk_add_prepared_buffer_dyn_data(const char *text);
/* Drop the entries added after the fixed mark; returns the mark. */
VELK_API int velk_restore_buffer_for_dynamic(void);
/* The fixed mark (non-zero once request data was fixed). */
VELK_API int velk_is_prepared_buffer_fixed(void);
/* Number of entries in use. */
VELK_API int velk_prepared_buffer_length(void);
/* Entry index's text, or NULL when index is not below the count. */
VELK_API const char *velk_prepared_buffer_get(int index);

VELK_EXTERN_C_END

#endif
