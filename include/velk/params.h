/* velk/params.h - part of the engine interface; include <velk_engine.h>.
 *
 * The arguments of the current hooked call and the function-code record.
 *
 * Two interfaces hold arguments. The list interface appends to lists that
 * belong to the caller (the engine keeps one for the server variables). The
 * slot interface fills the one process-wide table of ten fixed slots that
 * every check reads: slot 0 is the call's first argument, slot 1 its second,
 * and so on, each with the length the host recorded for it. */
#ifndef VELK_PARAMS_H
#define VELK_PARAMS_H

#include "export.h"

VELK_EXTERN_C_BEGIN

/* ---- List interface ------------------------------------------------------ */

/* Longest value kept by either interface; longer values are cut. */
#define VELK_PARAM_VALUE_MAX 1024

/* One argument of a caller-owned list. Allocated and released by the engine. */
typedef struct velk_func_param {
  char *value;                  /* owned NUL-terminated copy of the argument */
  char *name;                   /* owned copy of the argument's name, or NULL */
  int32_t position;             /* 1 for the head, then previous + 1 */
  struct velk_func_param *next; /* NULL at the tail */
  int32_t limit;                /* length limit the value was stored under (<= 1024) */
} velk_func_param;

/* A caller-owned list. Start from a zero-filled record. */
typedef struct velk_func_params {
  velk_func_param *head; /* NULL when the list is empty */
  velk_func_param *tail;
  int32_t count;
  int32_t error; /* set to 1 by a failed append; never cleared by the engine */
} velk_func_params;

/* Append a copy of value (NULL reads as "") cut at min(max, 1024) characters
 * or at its first NUL, and a whole copy of name (may be NULL). Returns 0, or
 * -1 when an allocation failed: the entry is then not added and the list's
 * error flag is set. list must not be NULL. */
VELK_API int velk_add_func_param_value_add(velk_func_params *list, const char *value,
                                           const char *name, int32_t max);
/* As velk_add_func_param_value_add without a name; unused is not consulted. */
VELK_API int velk_add_func_param_value(velk_func_params *list, const char *value, int32_t unused,
                                       int32_t max);
/* As velk_add_func_param_value_add without a name. */
VELK_API int velk_add_func_param(velk_func_params *list, const char *value, int32_t max);
/* Release every entry; count 0, head and tail NULL, the error flag kept. */
VELK_API void velk_free_func_params(velk_func_params *list);

/* ---- Slot table ---------------------------------------------------------- */

#define VELK_PARAM_SLOT_COUNT 10
#define VELK_PARAM_PREFIX_LEN 8
#define VELK_PARAM_VALUE_AREA 1027

/* One slot: the fixed prefix "PHPFP_A=" .. "PHPFP_J=" directly followed by
 * the value, so that the slot read from its first byte is one name=value
 * text, the form of an environment entry. */
typedef struct VELK_PACKED velk_param_slot {
  char prefix[VELK_PARAM_PREFIX_LEN];
  char value[VELK_PARAM_VALUE_AREA]; /* NUL-terminated, at most 1024 characters */
} velk_param_slot;

VELK_STATIC_ASSERT(offsetof(velk_param_slot, prefix) == 0, "velk_param_slot.prefix");
VELK_STATIC_ASSERT(offsetof(velk_param_slot, value) == 8, "velk_param_slot.value");
VELK_STATIC_ASSERT(sizeof(velk_param_slot) == 1035, "velk_param_slot size");

/* The ten slots, followed by one reserved record that reads "PHPFP_NAM="
 * and that no operation writes or reads. Slots at or beyond
 * velk_param_count hold stale text from earlier calls: readers honour the
 * count. */
VELK_API extern velk_param_slot velk_param_slots[VELK_PARAM_SLOT_COUNT + 1];
/* Length the host gave for each slot, capped at 1024. It can exceed the
 * text's length when the argument holds a NUL byte; the bytes up to it are
 * then zero. */
VELK_API extern int32_t velk_param_lens[VELK_PARAM_SLOT_COUNT];
/* Number of filled slots, 0 to 10; slots 0 .. count-1 in order of adding. */
VELK_API extern int32_t velk_param_count;

/* The whole argument behind each filled slot, as every argument test reads
 * it: its bytes (NUL bytes included, not terminated) and its full length as
 * the host gave it. The slot text above stays the argument's first 1024
 * bytes cut at its first NUL; the view is what the rules see. Entries at or
 * beyond velk_param_count are cleared (data NULL, length 0).
 *
 * Where data points depends on velk_set_params_borrowed: by default at a
 * copy the engine owns (kept until velk_free_func_params_new), so that no
 * caller pointer outlives the add; when the host has declared borrowing, at
 * the host's own bytes, with no copy. */
typedef struct velk_param_view {
  const char *data;
  uint64_t length;
} velk_param_view;

VELK_STATIC_ASSERT(offsetof(velk_param_view, data) == 0, "velk_param_view.data");
VELK_STATIC_ASSERT(offsetof(velk_param_view, length) == 8, "velk_param_view.length");
VELK_STATIC_ASSERT(sizeof(velk_param_view) == 16, "velk_param_view size");

VELK_API extern velk_param_view velk_param_views[VELK_PARAM_SLOT_COUNT];

/* Fill the next slot with value (NULL reads as "") given with its length;
 * the three names behave identically. Returns 0, or -1 when all ten slots
 * are filled. The slot text receives at most min(length, 1024) bytes of
 * value and stops at its first NUL; the slot's view (velk_param_views)
 * covers all length bytes: a copy of them, or, while borrowing is on, value
 * itself. When memory for the engine's copy of a long argument is short,
 * the view holds the argument's first and last 1024 bytes. */
VELK_API int velk_add_func_param_value_add_new(const char *value, uint64_t length);
VELK_API int velk_add_func_param_value_new(const char *value, uint64_t length);
VELK_API int velk_add_func_param_new(const char *value, uint64_t length);
/* Empty the table (count 0); texts and lengths stay until overwritten, the
 * views are cleared and the engine's copies released. */
VELK_API void velk_free_func_params_new(void);
/* Borrowing (off at start). With on non-zero the caller promises that the
 * bytes it gives each add stay valid and unchanged until its next
 * velk_free_func_params_new (or until it turns borrowing off, which also
 * empties the table): the views then point at them and nothing is copied
 * beyond the slot text. A caller that cannot promise this (a temporary
 * buffer) leaves borrowing off. Changing the setting empties the table. */
VELK_API void velk_set_params_borrowed(int on);
/* Iterate in slot order: starting with *iter == 0, returns slot *iter's
 * value and its length and advances *iter; past the filled slots returns
 * NULL with *iter = -1 and *len = 0. */
VELK_API const char *velk_get_params_new(int32_t *iter, int32_t *len);
/* Random access: slot *index's value and length, *index unchanged; outside
 * the filled slots NULL with *index = -1 and *len = 0. */
VELK_API const char *velk_get_params_index_new(int32_t *index, int32_t *len);
/* Number of filled slots. */
VELK_API int velk_get_params_new_numb(void);
/* Whole slot index as one "PHPFP_X=value" text, or NULL outside the filled
 * slots. */
VELK_API const char *velk_get_params_new_raw(int index);

/* ---- Function dictionary ------------------------------------------------- */

/* Value of a function dictionary entry. */
typedef struct VELK_PACKED velk_func_code {
  char letter; /* the function's call code in the flow */
  char marker; /* not interpreted; handed back to the host */
  char check;  /* '0' + parameter-check bits: 4 pattern check, 2 domain check */
} velk_func_code;

VELK_STATIC_ASSERT(offsetof(velk_func_code, letter) == 0, "velk_func_code.letter");
VELK_STATIC_ASSERT(offsetof(velk_func_code, marker) == 1, "velk_func_code.marker");
VELK_STATIC_ASSERT(offsetof(velk_func_code, check) == 2, "velk_func_code.check");
VELK_STATIC_ASSERT(sizeof(velk_func_code) == 3, "velk_func_code size");

/* The lookup of a name in the loaded database's dictionary is
 * velk_is_function_hooked (velk/records.h). */
/* The parameter-check bits of a code: its third character minus '0'. */
VELK_API int velk_get_params_flags(const char *code);

/* ---- Debug log ----------------------------------------------------------- */

/* Append one line "FUNC PARAMS func_name:v1,v2,...," (time-stamped) to the
 * debug log named by log_base: the values of list from head to tail, or of
 * the filled slots. velk_print_params writes nothing when list or log_base is
 * NULL; velk_print_params_new writes nothing when no slot is filled or
 * log_base is NULL. */
VELK_API void velk_print_params(const velk_func_params *list, const char *func_name,
                                const char *log_base);
VELK_API void velk_print_params_new(const char *func_name, const char *log_base);

VELK_EXTERN_C_END

#endif
