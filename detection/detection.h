// Detection: the matching of one rule, the small checks rules and scans lean
// on (targets, exclude list, false positives, request heuristics), the
// danger-mark directory, the parameter check and the check result.
//
// State owned here: the danger-mark directory (path pointer and open
// descriptor) and the argument the last check's matched rule tested
// (velk_match_arg, which every check resets first). Everything else is read
// from the request context (context/) and the loaded database (ruledb/); no
// check keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/velk/detection.h"
#include "include/velk/inputs.h"
#include "include/velk/params.h"
#include "include/velk/records.h"

// ---- parameter slots -------------------------------------------------------

// Number of parameter slots a check reads: those below velk_param_count,
// never more than ten.
inline int velk_filled_param_slots() {
  return velk_param_count < 0 ? 0
         : velk_param_count < VELK_PARAM_SLOT_COUNT ? velk_param_count
                                                    : VELK_PARAM_SLOT_COUNT;
}

// Slot i's whole argument, as every argument test reads it (see
// velk_param_views: valid for the filled slots).
inline velk_param_view velk_param_arg(int i) { return velk_param_views[i]; }

// Longest subject one match runs over: PCRE and Hyperscan take 32-bit
// lengths. A longer argument (beyond any PHP memory limit in use) is
// matched as two windows, its first and its last velk_match_window bytes,
// so that neither end can be padded out of sight.
inline constexpr uint64_t velk_match_window = uint64_t{1} << 30;

// True when f(data, length) is true for the whole of view, or for one of
// its two windows when it is longer than velk_match_window.
template <class F>
inline bool velk_any_window(velk_param_view view, F&& f) {
  if (view.length <= velk_match_window) return f(view.data, static_cast<int>(view.length));
  if (f(view.data, static_cast<int>(velk_match_window))) return true;
  return f(view.data + (view.length - velk_match_window), static_cast<int>(velk_match_window));
}

// Slot i's whole argument as a path text: the slot text when that is the
// whole argument, else a terminated copy in buf (VELK_PATH_MAX bytes).
// Null when the argument holds a NUL byte or does not fit a path buffer:
// PHP opens no file under such a name.
const char* velk_param_path(int i, char* buf);

// Shortest parameter looked up as a target: target names are file names, and
// four bytes or fewer name none worth a lookup.
inline constexpr int32_t velk_target_min_len = 5;

// ---- check result --------------------------------------------------------

// The three recognizer texts; a result's message points at one of them.
extern const char velk_msg_common_recognizer[];    // "Common recognizer"
extern const char velk_msg_internal_recognizer[];  // "Internal recognizer"
extern const char velk_msg_log_recognizer[];       // "Log recognizer"

// Lowest chain id of the internal rules: a match above 119999 is recorded,
// never acted on. Ids 80000..119999 are the category-1 rules.
inline constexpr int32_t velk_category1_id_min = 80000;
inline constexpr int32_t velk_category1_id_max = 119999;
inline constexpr int32_t velk_internal_chain_id_min = velk_category1_id_max + 1;

// Clears all 40 bytes of the record, and the matched argument with them:
// every check starts here.
void velk_result_clear(velk_check_result* r);

// The parameter slot (0..9) that satisfied the argument test of the rule
// the last check matched, or -1 (nothing matched, or the rule tested no
// argument); read through velk_last_match_arg. A rule match sets it when it
// matches (the lowest slot that passed one of its argument tests); the
// flat check sets it from its scan. Process-wide, as the checks run one at
// a time.
extern int32_t velk_match_arg;

// Matched-rule fill shared by every check. id is the rule's full id (the
// category range test uses it whole, chain_id its low 32 bits); type is the
// rule's type; danger_rule says whether the rule is a danger-mark-or-exclude
// rule (a region rule's match_mode 2, a flat rule's required danger bit);
// name may be null.
void velk_result_fill_match(velk_check_result* r, uint64_t id, int32_t type, bool danger_rule,
                            const char* name);

// The matched-rule fill for a rule of the region-dump database (chain
// checks, request-start check, per-script rules).
inline void velk_result_fill_rule(velk_check_result* r, const velk_rule* rule) {
  velk_result_fill_match(r, rule->id, rule->type, rule->match_mode == VELK_MATCH_DANGER_MARK_OR_EXCLUDE,
                         rule->name);
  if (rule->rule_mode == VELK_RULE_MODE_SHADOW) r->spare = VELK_RESULT_SHADOW;
}

// Limit verdict, applied right after the matched-rule fill when the rule's
// answer rests on an expression that ran out of its budget: marks the
// result limited and, unless acted_on (the rule's on_limit is 1), makes it
// internal.
void velk_result_limit_verdict(velk_check_result* r, bool acted_on);

// Internal verdict, applied after the match step of every check: an id
// above 119999, or any match while the thread's RCE-logger mode is on,
// makes the result internal.
void velk_result_internal_verdict(velk_check_result* r);

// Log verdict, applied last when the caller's log flag is non-zero: a
// non-match becomes a log-recognizer report.
void velk_result_log_verdict(velk_check_result* r, int log_flag);

// ---- rule match ------------------------------------------------------------

// The request-start rule walk of the region-dump database: the first rule
// of the selected chain groups (level at least min_level, request-start
// flag set) whose script test passes, for which name is not a target and
// the empty flow is not a false positive; null when none (or no database).
const velk_rule* velk_region_rinit_match(int32_t min_level, int32_t group_id, const char* name);

// 1 when rule matches the current call: flow (flow_len bytes; its first
// character may be upper-cased in place), the parameter slots, the current
// script and the function name (may be null). For a mail rule the result is
// the mail heuristic's answer.
// The rule's condition on the request's inputs and facts (none: true).
inline bool velk_rule_request_cond_holds(const velk_rule* rule, const char* function_name) {
  const uint32_t cond = rule->request_cond;
  return cond == 0 || velk_request_condition_holds(cond, function_name) != 0;
}

int velk_default_recognizer_rule_match(const velk_rule* rule, char* flow, uint64_t flow_len,
                                       const char* function_name);

// ---- request heuristics --------------------------------------------------
//
// All three read the current call's parameter slots (only slots below
// velk_param_count, never more than ten) and the current script name.

// 1 when the hooked call sends mail: "mail" itself, or a socket opened to
// port 25, 465 or 587 ("fsockopen"/"pfsockopen" slot 1, "stream_socket_client"
// the number after the first ':' of slot 0, "socket_connect" slot 2).
int velk_check_mail_heuristic(const char* function_name);

// 1 when the matcher accepts parameter slot `slot` (a matcher of no kind
// accepts anything, even with no parameters); 0 when it refuses or the slot
// is not filled.
int velk_precheck_param_fop(const velk_param_matcher* m, int slot);

// The test of a kind-1 or kind-2 matcher on a filled slot (the caller has
// checked the kind and that the slot lies below the count).
int velk_param_matcher_accepts(const velk_param_matcher* m, int slot);

// 1 when the current script name passes the rule's script-name test, or the
// rule has none.
int velk_precheck_script_ext(const velk_rule* rule);

// ---- targets, exclusion, false positives, domains --------------------------
//
// Relative paths are resolved against the current script's directory: the
// name up to its last '/', or "/" when it has none.

// 1 when path (resolved to its real path when it exists, else as given), or
// the directory that holds it, ends with a target name of set.
int velk_target_detection_by_map_reverse(const char* path, const velk_rev_ordered_set* set);

// 1 when some parameter slot longer than 4 bytes names a target of the
// database's targets set (0 when there is none, as in flat mode).
int velk_target_fpa_postivie_detection_by_map_reverse();

// 1 when some non-empty parameter, resolved as a path, matches the exclude
// list (0 while the switch is off or no pattern is loaded).
int velk_check_exclude_list();
// The same test: the first slot that matches, or -1.
int velk_exclude_list_slot();

// 1 when the flow (length bytes of text) is a known false positive of the
// current script in set: an entry of the script's chain matches (an entry
// whose text starts with 'A' matches the empty flow). Only when the script
// has no chain and wildcard is non-zero, the "***" chain is tried (its 'A'
// entries never match).
int velk_check_fp_inner(const char* text, int length, int wildcard, const velk_fp_set* set);

// Writes the host part of a URL-like text into out (256 bytes; at most 255
// characters and a terminator).
void velk_extract_domain_name(const char* text, char* out);
// The same over length bytes of text, which may hold NUL bytes: the "://"
// is looked for in all of them, the host ends at ':', '/' or a NUL.
void velk_extract_domain_name_n(const char* text, uint64_t length, char* out);

// ---- danger marks --------------------------------------------------------

// The configured mark directory as the host gave it (not copied), or null.
extern const char* velk_malware_dir_path;
// Descriptor of the open mark directory, -1 when none is open.
extern int velk_malware_dir_fd;

// ---- precompiled expressions ---------------------------------------------

// Options of the matches: anchored at the subject's start, or anywhere.
inline constexpr int velk_pcre_anchored = 0x10 | 0x4000000;  // PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE
inline constexpr int velk_pcre_search = 0x4000000;           // PCRE_NO_START_OPTIMIZE
// The parts of stored study data that stay meaningful after a rule file was
// dumped and restored elsewhere: PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_MATCH_LIMIT
// | PCRE_EXTRA_MATCH_LIMIT_RECURSION.
inline constexpr unsigned long velk_stored_extra_flags = 0x1 | 0x2 | 0x10;

// ---- match budget ----------------------------------------------------------
//
// No expression may cost an attacker-chosen amount of time, and running out
// of time is never a silent "no match". Every PCRE run is held to a number
// of steps (PCRE's match() calls, about 10 ns each) and a depth of
// recursion, and a run that reaches either limit is an outcome of its own:
// velk_rx_limit, counted in velk_regex_limit_hits.
//
// Steps: velk_match_steps_base for any subject, which no linear expression
// of a rule set comes near on a short argument (1 ms at most), plus
// velk_match_steps_per_byte for each subject byte of an anchored run: a
// search written as an anchored lazy any-text prefix (the flat form's
// confirmations, the region form's argument searches) takes a step a byte
// for the prefix and one for each alternative tried there; the starter
// set's expressions take at most 13 a byte on the adversarial texts of
// bench/bench_arguments.cpp. 32 leave room for larger alternations and
// bound an expression that is not linear to a few hundred nanoseconds a
// byte. An unanchored run is PCRE's own loop over the start positions, each
// with the base on its own (see velk_match_budget).
// Depth: PCRE 8's matcher recurses on the machine stack, one frame (about
// 500 bytes) per level; the engine runs deep inside a PHP worker, so the
// frames may take velk_match_stack_budget bytes. The library's own default
// (ten million levels) would overflow any stack on a long argument.
inline constexpr unsigned long velk_match_steps_base = 100000;
inline constexpr unsigned long velk_match_steps_per_byte = 32;
inline constexpr unsigned long velk_match_stack_budget = 1ul << 20;

// Outcomes of one run.
inline constexpr int velk_rx_no = 0;
inline constexpr int velk_rx_yes = 1;
inline constexpr int velk_rx_limit = 2;

// Runs that ended at a limit, since the process started; a check compares
// it before and after a rule to learn whether the rule's answer rests on a
// limit.
extern uint64_t velk_regex_limit_hits;

// The step budget of one run over length bytes with exec options options.
unsigned long velk_match_budget(uint64_t length, int options);

// Runs a stored compiled pattern over length bytes of subject, from offset 0,
// with a vector of 30 integers, under the budget: velk_rx_yes for a result
// above 0, velk_rx_limit at a limit, else velk_rx_no (0, more groups
// captured than the vector holds, and every other error are no match).
// extra is the stored study data or null; only its study data and match
// limits (which can only lower the budget) are used, since pointers to
// executable code, tables, callout data or a mark slot cannot be valid in a
// stored rule file.
int velk_regex_exec(const void* code, const void* extra, const char* subject, int length, int options);
// The same for a pattern whose study block (or null) is stored on its own,
// as the flat database keeps it, rather than behind a pcre_extra record.
int velk_regex_exec_study(const void* code, const void* study, const char* subject, int length,
                          int options);

// velk_regex_exec as a yes/no answer in which a limit counts as a match: an
// expression that could not be decided lets the rule go on, and the rule's
// verdict then says so (see velk_result_limit_verdict).
bool velk_regex_match(const void* code, const void* extra, const char* subject, int length,
                      int options);
bool velk_regex_match_study(const void* code, const void* study, const char* subject, int length,
                            int options);

// The region database's own expressions go through velk_db_regex_match
// (detection/stored_regex.h).
