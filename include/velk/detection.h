/* velk/detection.h - part of the engine interface; include <velk_engine.h>.
 *
 * The check result record every check fills, the host's filter of its action
 * through a result, the danger-mark directory and its lookups, the digest
 * texts, and the parameter check that marks a call's letter in the flow. */
#ifndef VELK_DETECTION_H
#define VELK_DETECTION_H

#include "export.h"

VELK_EXTERN_C_BEGIN

/* Recognizer codes of velk_check_result.recognizer. */
#define VELK_RECOGNIZER_NONE 0     /* nothing matched, no logging asked for */
#define VELK_RECOGNIZER_LOG 2      /* nothing matched, reported for logging */
#define VELK_RECOGNIZER_COMMON 4   /* a rule matched */
#define VELK_RECOGNIZER_INTERNAL 5 /* a rule matched that the host only records */

/* Bits of velk_check_result.spare. */
#define VELK_RESULT_SHADOW 1

/* Outcome of one check, owned by the caller. Every check clears all 40 bytes
 * before it starts, so a field the check does not set reads 0 or null.
 *
 *   result      1 = a rule matched, or the log recognizer reported the call
 *   recognizer  one of VELK_RECOGNIZER_*
 *   chain_id    matched rule's id (low 32 bits, signed); 0 when nothing
 *               matched and for the log recognizer
 *   spare       VELK_RESULT_SHADOW when the matched rule only logs (a rule
 *               tried on live traffic before it blocks), else 0
 *   rule_name   matched rule's name inside the loaded database, or null;
 *               valid until the database is unloaded or reloaded
 *   message     constant text "Common recognizer", "Internal recognizer" or
 *               "Log recognizer"; null when nothing was reported
 *   category    0, 1 or 2, from the matched rule's type and id
 *   limited     1 when the match is a limit verdict: an expression the
 *               matched rule needed ran out of its match budget (a step or
 *               recursion limit) and was taken as matching, since an
 *               expression that could not be decided must never pass as a
 *               miss. Unless the rule asks for such matches to be acted on
 *               (its on_limit), the result is then internal: recorded,
 *               never acted on. 0 for every other result. */
typedef struct velk_check_result {
  int32_t result;
  int32_t recognizer;
  int32_t chain_id;
  int32_t spare;
  const char* rule_name;
  const char* message;
  int32_t category;
  int32_t limited;
} velk_check_result;

VELK_STATIC_ASSERT(offsetof(velk_check_result, result) == 0, "velk_check_result.result");
VELK_STATIC_ASSERT(offsetof(velk_check_result, recognizer) == 4, "velk_check_result.recognizer");
VELK_STATIC_ASSERT(offsetof(velk_check_result, chain_id) == 8, "velk_check_result.chain_id");
VELK_STATIC_ASSERT(offsetof(velk_check_result, spare) == 12, "velk_check_result.spare");
VELK_STATIC_ASSERT(offsetof(velk_check_result, rule_name) == 16, "velk_check_result.rule_name");
VELK_STATIC_ASSERT(offsetof(velk_check_result, message) == 24, "velk_check_result.message");
VELK_STATIC_ASSERT(offsetof(velk_check_result, category) == 32, "velk_check_result.category");
VELK_STATIC_ASSERT(offsetof(velk_check_result, limited) == 36, "velk_check_result.limited");
VELK_STATIC_ASSERT(sizeof(velk_check_result) == 40, "velk_check_result size");

/* Which argument the rule of the last check's match tested: the parameter
 * slot (0..9) that satisfied its argument test (with several, the lowest
 * slot that passed one of them), or -1 when nothing matched, the match came
 * from the log recognizer, or the rule tests no argument (a flow-only rule,
 * a request-start rule). Both database forms report the same slot for the
 * same call. Valid until the next check: every check resets it first. */
VELK_API int32_t velk_last_match_arg(void);

/* The host's action filtered through a result: 0 for an internal result
 * (recognizer 5) and for a rule that only logs (VELK_RESULT_SHADOW), else
 * the action unchanged. */
VELK_API uint32_t velk_result_action(const velk_check_result* result, uint32_t action);

/* Sets (path non-empty) or clears (null or "") the danger-mark directory.
 * The pointer is kept, not copied: the caller keeps the text alive while it
 * is configured. A directory that cannot be opened turns the checks off. */
VELK_API void velk_set_malware_directory_config(const char* path);

/* 1 when the file named by path carries a mark in the directory open on
 * dir_fd, else 0. A relative path is taken relative to the directory part
 * of reference. Resolution is textual; one level of symbolic link at the
 * resolved path is followed; the marked file itself is never opened. With a
 * negative dir_fd the answer is 0 and the file system is not touched. */
VELK_API int velk_check_if_file_marked_as_danger(const char* path, const char* reference, int dir_fd);

/* Writes the SHA-256 digest of len bytes of data into out as 64 lowercase
 * hexadecimal characters, without a terminator. */
VELK_API void velk_make_sha256_ex(const void* data, size_t len, char* out);

/* Writes value as lowercase hexadecimal without leading zeros, terminated,
 * into out (17 bytes suffice); returns the digit count (0 and "" for 0). */
VELK_API int velk_hex(uint64_t value, char* out);

/* Parameter check of the current call's slots: upper-cases *code when an
 * argument matches a parameter pattern of the loaded database (flags bit
 * value 4) or names a domain of its domain dictionary (flags bit value 2).
 * At most one mark; a pattern of mode 1 also raises the RCE-logger mode of
 * the calling thread. unused is accepted for the host and not read. */
VELK_API void velk_param_check(char* code, void* unused, int flags);

/* 1 when a common-recognizer hit with a chain id in 80000..119999 was a
 * read-only file access: file_get_contents, or fopen whose mode (slot 1)
 * reads without writing. unused is accepted for the host and not read. */
VELK_API int velk_check_open_read(const char* function_name, void* unused, int recognizer, int chain_id);

/* ==== Chain checks and file queries =========================================
 *
 * The chain checks over the region-dump database and the host's small
 * queries. A check fills the caller's result record (cleared first) and
 * returns nothing; a query reads state and changes none of it. */

/* The check made on a hooked call. Walks the chain groups of the loaded
 * database in list order: every group marked always, and the group whose id
 * equals group_id when group_id is not 0 (a negative group_id selects no
 * group by id). Within a group its rules are tried in order, skipping rules
 * whose level is below min_level and every request-start rule (flags value
 * 8); a rule referenced from several walked groups is tried once per
 * reference. The first match ends the walk; when nothing matched, the
 * current script's rules and then the rules of every script are tried.
 * Each rule tried is timed under its id in the counter saver.
 * The result is then made internal when the chain id is above 119999 or the
 * thread's RCE-logger mode is on, and, when log_flag is non-zero, a
 * non-match is reported through the log recognizer.
 * flow (flow_len bytes) may get its first character upper-cased in place.
 * reserved is not read; function_name may be NULL. With the flat database
 * loaded only the per-script rules can match. */
VELK_API void velk_check_chain(void *reserved, velk_check_result *result, int32_t log_flag,
                               const char *function_name, char *flow, uint64_t flow_len,
                               int32_t min_level, int32_t group_id);

/* The check made once at request start is velk_check_chain_rinit
 * (velk/entry.h): it chooses between the two database forms. */

/* 1 when the file is missing, empty or cannot be examined (also for a NULL
 * or empty name), 0 when its size is above 0. A relative name is resolved
 * against the directory of the current script. */
VELK_API int32_t velk_check_null_file_size(const char *name);

/* 1 when path names a file marked dangerous in the configured danger-mark
 * directory (the path also serving as the reference for a relative one);
 * 0 without a directory, for NULL, and for any path containing "index.php". */
VELK_API int32_t velk_precheck_params_for_inclusion_rinit(const char *path);

/* Non-zero when length bytes of flow are a known false positive of the
 * current script under the database's global false-positive set (wildcard
 * non-zero: the "***" entry counts for a script without entries of its
 * own); 0 when no region-dump database is loaded. */
VELK_API int32_t velk_check_fp(const char *flow, int32_t length, int32_t wildcard);

/* Listings on standard output, in the maps' iteration order.
 * velk_print_func_dict_letter: "%c\t%s\n" with the letter and the name of every
 * hooked function, then with every letter whose function-name text is not a
 * hooked function. velk_print_func_dict: one line per distinct letter, with
 * the letter's text, or the first function of that letter when it has none.
 * velk_print_groups_dict: "%d\t%s\n" with the id and name of every group
 * marked always, in list order. Nothing is printed without a database. */
VELK_API void velk_print_func_dict_letter(void);
VELK_API void velk_print_func_dict(void);
VELK_API void velk_print_groups_dict(void);

/* 1 when "eval" is a hooked function, or when no function dictionary is
 * loaded (no database, or the flat database); else 0. */
VELK_API int32_t velk_is_eval_in_func_list(void);

/* The signature of the database in use is velk_get_current_db_sig
 * (velk/entry.h). */

/* The code word with bit 0 set, a in bits 16..23 and the low 8 bits of b in
 * bits 24..31. */
VELK_API uint32_t velk_make_anyop_old(uint8_t a, uint32_t b);

/* ==== End of chain checks and file queries ================================= */

VELK_EXTERN_C_END

#endif
