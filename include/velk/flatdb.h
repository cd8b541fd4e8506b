/* velk/flatdb.h - part of the engine interface; include <velk_engine.h>.
 *
 * The flat rule database ".rules.v2": one read-only file, mapped unchanged
 * and used in place by every worker. It carries compiled Hyperscan databases
 * (stored exactly as the library holds a block-mode database in memory),
 * compiled PCRE patterns for the exact second check of some Hyperscan
 * patterns, and the fixed-layout records below.
 *
 * Every reference inside the file is an unsigned 64-bit little-endian offset
 * from the file's first byte; 0 and all ones both mean "none". A list of
 * references is a run of offsets ending at the first "none". Strings are
 * NUL-terminated and reached by an offset.
 *
 * A match state is W unsigned 64-bit words (W = state_words of the header);
 * bit b is bit (b mod 64) of word b / 64. Records that end in W-word tails
 * (rules, clear records) carry them right after their fixed part.
 *
 * Records returned or handed out by the engine point into the mapping and
 * are valid until the flat database is released or reloaded. */
#ifndef VELK_FLATDB_H
#define VELK_FLATDB_H

#include "export.h"

VELK_EXTERN_C_BEGIN

/* Header, at offset 0. It has no fixed length: the function list starts at
 * offset 96 and ends after its "none" terminator.
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     8  magic 0x5C005C005C005C00 (bytes 00 5C 00 5C 00 5C 00 5C)
 *        8     8  version 1792
 *       16     4  database signature (signed)
 *       20     4  W, 64-bit words in a match state (signed, at least 1)
 *       24     4  first confirmed id F: Hyperscan ids >= F are confirmed by PCRE
 *       28     4  reserved
 *       32     8  offset of the initial match state (W words)
 *       40     8  offset of the shadow list, or none: a u32 count n, then n
 *                 u32 rule ids in ascending order; a matched rule whose id is
 *                 listed only logs (its verdict carries VELK_RESULT_SHADOW)
 *       48     8  offset of the confirmation table: offsets of confirmation
 *                 records, indexed by (pattern id - F)
 *       56     8  offset of the list of every Hyperscan database of the file
 *       64     8  offset of the exclusion database
 *       72     8  offset of the domain database
 *       80     8  offset of the request-init function record
 *       88     8  offset of the fopen function record
 *       96   8·n  offsets of every other function record, "none"-terminated */
typedef struct VELK_PACKED velk_pd_header {
  uint64_t magic;
  uint64_t version;
  int32_t signature;
  int32_t state_words;
  uint32_t first_confirmed_id;
  uint32_t reserved0;
  uint64_t initial_state;
  uint64_t shadow_list;
  uint64_t confirm_table;
  uint64_t database_list;
  uint64_t exclusion_db;
  uint64_t domain_db;
  uint64_t rinit_function;
  uint64_t fopen_function;
  /* the function list follows */
} velk_pd_header;

VELK_STATIC_ASSERT(offsetof(velk_pd_header, magic) == 0, "velk_pd_header.magic");
VELK_STATIC_ASSERT(offsetof(velk_pd_header, version) == 8, "velk_pd_header.version");
VELK_STATIC_ASSERT(offsetof(velk_pd_header, signature) == 16, "velk_pd_header.signature");
VELK_STATIC_ASSERT(offsetof(velk_pd_header, state_words) == 20, "velk_pd_header.state_words");
VELK_STATIC_ASSERT(offsetof(velk_pd_header, first_confirmed_id) == 24,
                   "velk_pd_header.first_confirmed_id");
VELK_STATIC_ASSERT(offsetof(velk_pd_header, reserved0) == 28, "velk_pd_header.reserved0");
VELK_STATIC_ASSERT(offsetof(velk_pd_header, initial_state) == 32, "velk_pd_header.initial_state");
VELK_STATIC_ASSERT(offsetof(velk_pd_header, shadow_list) == 40, "velk_pd_header.shadow_list");
VELK_STATIC_ASSERT(offsetof(velk_pd_header, confirm_table) == 48, "velk_pd_header.confirm_table");
VELK_STATIC_ASSERT(offsetof(velk_pd_header, database_list) == 56, "velk_pd_header.database_list");
VELK_STATIC_ASSERT(offsetof(velk_pd_header, exclusion_db) == 64, "velk_pd_header.exclusion_db");
VELK_STATIC_ASSERT(offsetof(velk_pd_header, domain_db) == 72, "velk_pd_header.domain_db");
VELK_STATIC_ASSERT(offsetof(velk_pd_header, rinit_function) == 80, "velk_pd_header.rinit_function");
VELK_STATIC_ASSERT(offsetof(velk_pd_header, fopen_function) == 88, "velk_pd_header.fopen_function");
VELK_STATIC_ASSERT(sizeof(velk_pd_header) == 96, "velk_pd_header size");

/* Function record: one per hooked PHP function.
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     8  offset of the function's name, or none
 *        8     1  code letter of the function in flows (signed)
 *        9     7  reserved
 *       16     8  flags: which scans and checks run for this function
 *       24     8  offset of the database scanned over the flow text
 *       32     8  offset of the database scanned over each parameter
 *       40     8  offset of the database scanned over the script name
 *       48     8  offset of the database scanned over the first parameter
 *       56     8  offset of the database scanned over the second parameter
 *       64   8·c  offsets of clear records, "none"-terminated
 *    after   8·r  offsets of rule records, "none"-terminated; the rule list
 *                 starts right after the clear list's terminator */
typedef struct VELK_PACKED velk_pd_function {
  uint64_t name;
  int8_t letter;
  uint8_t reserved[7];
  uint64_t flags;
  uint64_t flow_db;
  uint64_t param_db;
  uint64_t script_db;
  uint64_t first_param_db;
  uint64_t second_param_db;
  /* the clear list, then the rule list, follow */
} velk_pd_function;

VELK_STATIC_ASSERT(offsetof(velk_pd_function, name) == 0, "velk_pd_function.name");
VELK_STATIC_ASSERT(offsetof(velk_pd_function, letter) == 8, "velk_pd_function.letter");
VELK_STATIC_ASSERT(offsetof(velk_pd_function, reserved) == 9, "velk_pd_function.reserved");
VELK_STATIC_ASSERT(offsetof(velk_pd_function, flags) == 16, "velk_pd_function.flags");
VELK_STATIC_ASSERT(offsetof(velk_pd_function, flow_db) == 24, "velk_pd_function.flow_db");
VELK_STATIC_ASSERT(offsetof(velk_pd_function, param_db) == 32, "velk_pd_function.param_db");
VELK_STATIC_ASSERT(offsetof(velk_pd_function, script_db) == 40, "velk_pd_function.script_db");
VELK_STATIC_ASSERT(offsetof(velk_pd_function, first_param_db) == 48,
                   "velk_pd_function.first_param_db");
VELK_STATIC_ASSERT(offsetof(velk_pd_function, second_param_db) == 56,
                   "velk_pd_function.second_param_db");
VELK_STATIC_ASSERT(sizeof(velk_pd_function) == 64, "velk_pd_function size");

/* Rule record.
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  rule (chain) id (signed)
 *        4     4  rule type (signed)
 *        8     4  level (signed): the rule takes part only when it is at
 *                 least the level asked for
 *       12     4  condition on the request's inputs and facts, the word of
 *                 velk/inputs.h; 0 = none (tested once the required state
 *                 holds)
 *       16     8  offset of its chain-group record; none: never matches
 *       24     8  offset of its name, or none
 *       32   8·W  required state: every bit set here must be set in the
 *                 match state */
typedef struct VELK_PACKED velk_pd_rule {
  int32_t id;
  int32_t type;
  int32_t level;
  uint32_t request_cond;
  uint64_t group;
  uint64_t name;
  /* W words of required state follow */
} velk_pd_rule;

VELK_STATIC_ASSERT(offsetof(velk_pd_rule, id) == 0, "velk_pd_rule.id");
VELK_STATIC_ASSERT(offsetof(velk_pd_rule, type) == 4, "velk_pd_rule.type");
VELK_STATIC_ASSERT(offsetof(velk_pd_rule, level) == 8, "velk_pd_rule.level");
VELK_STATIC_ASSERT(offsetof(velk_pd_rule, request_cond) == 12, "velk_pd_rule.request_cond");
VELK_STATIC_ASSERT(offsetof(velk_pd_rule, group) == 16, "velk_pd_rule.group");
VELK_STATIC_ASSERT(offsetof(velk_pd_rule, name) == 24, "velk_pd_rule.name");
VELK_STATIC_ASSERT(sizeof(velk_pd_rule) == 32, "velk_pd_rule size");

/* Chain-group record.
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  group id (signed)
 *        4     4  reserved
 *        8     4  always (signed): nonzero means the group takes part
 *                 whatever group id is asked for */
typedef struct VELK_PACKED velk_pd_group {
  int32_t id;
  int32_t reserved;
  int32_t always;
} velk_pd_group;

VELK_STATIC_ASSERT(offsetof(velk_pd_group, id) == 0, "velk_pd_group.id");
VELK_STATIC_ASSERT(offsetof(velk_pd_group, reserved) == 4, "velk_pd_group.reserved");
VELK_STATIC_ASSERT(offsetof(velk_pd_group, always) == 8, "velk_pd_group.always");
VELK_STATIC_ASSERT(sizeof(velk_pd_group) == 12, "velk_pd_group size");

/* Clear record.
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  state bit to clear (signed)
 *        4     4  reserved
 *        8   8·W  condition: the record fires when every bit set here is set
 *                 in the match state */
typedef struct VELK_PACKED velk_pd_clear {
  int32_t bit;
  int32_t reserved;
  /* W words of condition follow */
} velk_pd_clear;

VELK_STATIC_ASSERT(offsetof(velk_pd_clear, bit) == 0, "velk_pd_clear.bit");
VELK_STATIC_ASSERT(offsetof(velk_pd_clear, reserved) == 4, "velk_pd_clear.reserved");
VELK_STATIC_ASSERT(sizeof(velk_pd_clear) == 8, "velk_pd_clear size");

/* Confirmation record: the exact second check of one Hyperscan pattern.
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  state bit set when the confirmation succeeds (signed)
 *        4     4  reserved
 *        8     8  offset of the pattern's PCRE study data (the block
 *                 pcre_study builds, its size in its first four bytes), or
 *                 none
 *       16   ...  the compiled PCRE pattern, in this machine's byte order,
 *                 used in place */
typedef struct VELK_PACKED velk_pd_confirm {
  int32_t bit;
  int32_t reserved;
  uint64_t study;
  /* the compiled pattern follows */
} velk_pd_confirm;

VELK_STATIC_ASSERT(offsetof(velk_pd_confirm, bit) == 0, "velk_pd_confirm.bit");
VELK_STATIC_ASSERT(offsetof(velk_pd_confirm, reserved) == 4, "velk_pd_confirm.reserved");
VELK_STATIC_ASSERT(offsetof(velk_pd_confirm, study) == 8, "velk_pd_confirm.study");
VELK_STATIC_ASSERT(sizeof(velk_pd_confirm) == 16, "velk_pd_confirm size");

/* Replaces the primary and/or the secondary candidate path of the flat
 * database; a NULL argument keeps its entry. Only the pointers are kept: the
 * caller keeps the texts alive. The defaults are
 * "<options dir>sigs/PA_RULES_VERSION/.rules.v2" (primary) and
 * "<options dir>.rules.v2" (secondary). */
VELK_API void velk_pd_set_v2_database_paths(const char *primary, const char *secondary);

/* Maps the newer of the two candidate files (the primary when their
 * modification times are equal), validates it and prepares one Hyperscan
 * scratch area for all of its databases. A database loaded before is
 * released first (once the file is chosen and the platform is usable).
 * Returns 1 when a flat database is loaded (the scratch may still be
 * missing, and then every scan finds nothing), 0 when not: no candidate
 * exists, Hyperscan cannot run here, the file cannot be mapped, or it is not
 * a well-formed flat database of this version. Records it exposes are valid
 * until the next init or deinit. */
VELK_API int velk_pd_database_init(void);

/* Releases the loaded flat database, if any. */
VELK_API void velk_pd_database_deinit(void);

/* ==== Flat checks and function enumeration ================================
 *
 * The host-facing checks of flat mode and the enumeration of the hooked
 * functions in either database form. Each check fills a velk_check_result
 * (velk/detection.h) and is timed into the counter saver: under
 * VELK_COUNTER_ID_PD_BASE + the function's letter (taken as a signed
 * character) for a call check, under VELK_COUNTER_ID_PD_RINIT for the
 * request-start scan (velk/counters.h). */

struct velk_check_result;
struct velk_func_code;

/* The function-flag and state bits of the scans and checks that read the
 * call's parameters (bits 3, 5 to 8 and 10 to 14). A matched rule that
 * requires any of them marks the call's letter in the flow as dangerous. */
#define VELK_PD_PARAM_CHECK_MASK 0x7DE8u

/* The check made on a hooked call in flat mode. function is a record handed
 * out by the enumeration of the loaded flat database; flow (flow_len bytes)
 * is the call's flow text, whose first character the per-script fall-back
 * may upper-case in place. Runs the pattern scan for the function with the
 * rules of at least level in the always groups and group (0: none in
 * particular). When no rule matched and no clear record fired, the rules of
 * the current script and then of every script are tried. The verdicts are
 * those of velk_check_chain: internal for a chain id above 119999 or while
 * the thread's RCE-logger mode is on; with log_flag non-zero a non-match is
 * reported through the log recognizer. A record that is not one of the
 * loaded flat database is a non-match. */
VELK_API void velk_pd_database_check(struct velk_check_result *result,
                                     const velk_pd_function *function, char *flow,
                                     uint64_t flow_len, int32_t log_flag, int32_t level,
                                     int32_t group);

/* The flat part of the request-start check: 0 when no flat database is
 * loaded (result untouched); otherwise 1, after scanning flow with the
 * database's request-init function (when it has one) and filling result on
 * a match. No fall-back and no verdict here; the caller clears result first
 * and applies the verdicts itself (velk_check_chain_rinit). */
VELK_API int32_t velk_pd_database_check_rinit(struct velk_check_result *result, int32_t level,
                                              int32_t group, const char *flow,
                                              uint64_t flow_len);

/* Writes the function's three-character code, as the region-dump
 * database's function dictionary holds it, to out (no terminator): its
 * letter; 'd' when its flags are non-zero, else '0'; '0' + 16 x (flags bit 0
 * + 1 when any VELK_PD_PARAM_CHECK_MASK bit is set), so '0', '@' or 'P'. */
VELK_API void velk_pd_database_make_info(const velk_pd_function *function, char *out);

/* Called once per enumerated function: its name (NULL when it has none);
 * its dictionary code (region-dump database) or NULL; hooked 1 or 0; extra
 * 1 or 0; its flat record (flat database) or NULL. Pointers are valid until
 * the database is unloaded or reloaded. */
typedef void (*velk_func_foreach_cb)(const char *name, const struct velk_func_code *code,
                                     int32_t hooked, int32_t extra,
                                     const velk_pd_function *function);

/* Enumerates the flat database's functions: the fopen record first, then
 * the function list in order, each with hooked = (letter != 0) and extra =
 * flags bit 0. Returns 0 (nothing enumerated) when no flat database is
 * loaded, else 1. */
VELK_API int32_t velk_pd_database_func_foreach(velk_func_foreach_cb callback);

/* Enumerates the hooked functions of whichever database is loaded. Flat:
 * as velk_pd_database_func_foreach, returning 1. Region dump: every function
 * of the dictionary (hooked 1, extra 1 when it also has the extra mark), then
 * every extra-marked name that is no hooked function (hooked 0, extra 1, no
 * code), in the maps' iteration order; returns 0, as it does when nothing is
 * loaded (and nothing is enumerated). */
VELK_API int32_t velk_func_foreach(velk_func_foreach_cb callback);

/* ==== End of flat checks and function enumeration ========================= */

VELK_EXTERN_C_END

#endif
