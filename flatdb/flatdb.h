// Flat database: loading, validation and the pattern scan (interface of the
// module; the exported part is in include/velk/flatdb.h).
//
// State owned here, process-wide, used by one thread at a time:
//   velk_pd_map       base of the read-only private mapping of the whole file;
//                     null when no flat database is loaded (flat mode off)
//   velk_pd_map_len   length of the mapping (the file size at load)
//   velk_pd_fd        descriptor of the mapped file, -1 when none
//   velk_pd_scratch   the one Hyperscan scratch area of every scan, sized for
//                     every database of the file; null when none was needed
//                     or its allocation failed (every scan then finds nothing)
//   velk_pd_paths     the two candidate files: [0] primary, [1] secondary
//   velk_pd_idx       what validation learned about the loaded file
//
// Trust: velk_pd_database_init validates the whole file once before it
// accepts it: every offset reachable from the header lies inside the mapping
// with its record, its W-word tail, its name up to the NUL, its compiled
// pattern and study data by their stored sizes and its Hyperscan database by
// the size the library reports; W is at least 1 and at most
// velk_pd_max_state_words; every stored bit number is below 64 × W; every
// database a record names is one the scratch was sized for. After that the
// scan reads the file without checks.
//
// What cannot be validated from outside the libraries is bounded where it
// enters: the pattern ids a compiled Hyperscan database reports are not
// listed anywhere in the file, so the match callbacks take an id below the
// first confirmed id as a bit only when it is below 64 × W, and one at or
// above it as a confirmation only when the confirmation table has a record
// at its index (the table ends at its first "none" entry, or at the end of
// the file). Anything else is ignored, like a confirmation that fails.
//
// Rule and clear-record selection goes through an index built at load (see
// velk_pd_func_info): the scan reads only the rules that can still match.
#pragma once

#include <hs/hs.h>

#include <cstdint>

#include "flatdb/layout.h"

// ---- loaded state ------------------------------------------------------------

extern const unsigned char* velk_pd_map;
extern uint64_t velk_pd_map_len;
extern int velk_pd_fd;
extern hs_scratch_t* velk_pd_scratch;
// Moves whenever a flat database is taken or released, so that what was
// learnt about one file's databases (the argument-scan memo of scan.cpp)
// is never applied to another mapped at the same address.
extern uint64_t velk_pd_generation;

// Candidate paths, as the caller of velk_pd_set_v2_database_paths gave them.
// A null entry stands for its default under the options directory
// (velk_pd_default_primary / velk_pd_default_secondary), so that the default
// follows velk_opts_dir.
extern const char* velk_pd_paths[2];
inline constexpr const char velk_pd_default_primary[] = "sigs/PA_RULES_VERSION/.rules.v2";
inline constexpr const char velk_pd_default_secondary[] = ".rules.v2";

// A match state lives on the host's stack: 1024 words (65536 bits, 8 KiB)
// is far above what any rule set needs and keeps the frame small. Files
// with a larger W are refused.
inline constexpr int32_t velk_pd_max_state_words = 1024;

// Resolves an offset of the loaded file; null for "none".
inline const unsigned char* velk_pd_at(uint64_t off) {
  return velk_pd_is_none(off) ? nullptr : velk_pd_map + off;
}
inline const velk_pd_header* velk_pd_get_header() {
  return reinterpret_cast<const velk_pd_header*>(velk_pd_map);
}

// ---- index built at load ------------------------------------------------------
//
// A rule or clear record matches only when every bit of its W-word tail is
// set in the state. The index keeps each tail as its nonzero words (terms),
// so a test costs one step per nonzero word, not W.
//
// Rule selection must return the first rule of the function's list that
// fits. Most rules need a bit that no scan set in this call, so each rule
// of a function is filed under one anchor: a required bit that is not set
// before the scans start (not in the initial state, not a flag bit copied
// into word 0). A rule can only match when its anchor was set by this call,
// so the scan walks the anchor bits that are set, in the words a pattern
// touched and in word 0 (the fixed steps write only there), and tests only
// the rules filed under them; rules with no such bit (all their bits start
// set) are tested on every call. The smallest list position that passes
// wins, which is the first rule in list order. Rules without a group never
// match and are left out. Loading costs one pass over the file and memory
// in proportion to its lists and nonzero tail words; a rule whose anchor
// the call did not set then costs the scan nothing.

// One nonzero word of a W-word tail.
struct velk_pd_term {
  uint32_t word;
  uint64_t mask;
};

struct velk_pd_rule_info {
  const velk_pd_rule* rule;
  const velk_pd_group* group;
  uint32_t first_term;
  uint32_t term_count;
};

struct velk_pd_clear_info {
  uint32_t word;  // where the bit to clear lies
  uint64_t mask;
  uint32_t first_term;
  uint32_t term_count;
};

// A rule of a function's list that may be taken: its list position (the
// order of precedence) and its entry in velk_pd_idx.rules. Anchored
// candidates also carry their anchor bit; they are sorted by (bit, pos),
// the others by pos.
struct velk_pd_candidate {
  uint32_t bit;
  uint32_t pos;
  uint32_t rule;
};

struct velk_pd_func_info {
  uint64_t offset;           // of the function record: the lookup key
  const velk_pd_function* record;
  uint32_t first_clear;      // into velk_pd_idx.clear_refs, clear-list order
  uint32_t clear_count;
  uint32_t first_always;     // into velk_pd_idx.candidates, by position
  uint32_t always_count;
  uint32_t first_anchored;   // into velk_pd_idx.candidates, by (bit, position)
  uint32_t anchored_count;
  // The anchor bits of the anchored candidates as terms (into
  // velk_pd_idx.terms, by word): an anchor is never set before the scans,
  // so a set anchor bit is one this call set, and only those are looked up.
  uint32_t first_anchor_term;
  uint32_t anchor_term_count;
};

struct velk_pd_index {
  const velk_pd_header* header;
  uint32_t words;                        // W
  uint32_t first_confirmed;              // F
  uint64_t direct_limit;                 // ids below min(F, 64 × W) set their own bit
  uint64_t confirm_count;                // entries of the confirmation table
  const unsigned char* confirm_table;
  const unsigned char* shadow_ids;       // shadow_count u32 rule ids, ascending
  uint32_t shadow_count;
  // The early-refusal facts of each confirmation (util/pcre_filter.h),
  // parallel to the table.
  struct velk_pcre_filter* confirm_filters;
  const unsigned char* initial_state;
  const velk_pd_function* fopen;
  const hs_database_t* exclusion_db;
  const hs_database_t* domain_db;

  velk_pd_func_info* funcs;  // sorted by offset
  uint32_t func_count;
  velk_pd_rule_info* rules;
  velk_pd_clear_info* clears;
  uint32_t* clear_refs;
  velk_pd_candidate* candidates;
  velk_pd_term* terms;
};

extern velk_pd_index velk_pd_idx;

// Validates the mapped file (len bytes at map, magic and version already
// checked) and builds its index into *idx. Returns false for a malformed
// file or when memory runs out; *idx then holds nothing.
bool velk_pd_index_build(const unsigned char* map, uint64_t len, velk_pd_index* idx);
// Releases what velk_pd_index_build allocated and zeroes *idx.
void velk_pd_index_release(velk_pd_index* idx);

// The whole acceptance of a mapped flat file of len bytes at base: magic
// and version, velk_pd_index_build, and a scratch for every database of
// the list (a file whose databases the library will not use is refused).
// True with *idx and *scratch (null when the file lists no database) for
// the caller to keep or release; false with nothing left allocated.
bool velk_pd_accept_image(const unsigned char* base, uint64_t len, velk_pd_index* idx,
                          hs_scratch_t** scratch);

// The index entry of a function record of the loaded file, or null.
const velk_pd_func_info* velk_pd_func_lookup(const velk_pd_function* fn);

// ---- pattern scan ----------------------------------------------------------------

// Context of one hs_scan, handed to the match callbacks.
struct velk_scan_ctx {
  uint64_t* state;             // the match state of this call (W words)
  const unsigned char* text;   // the text this scan runs over
  uint64_t length;             // its length in bytes
  // One bit per state word that a pattern set a bit in, so that rule
  // selection looks only at those words for anchors (W / 64 words, rounded
  // up); null when nobody asks.
  uint64_t* touched;
  // The state bits that were set (or, for a bit a match clears, kept) only
  // because a confirmation ran out of its match budget (W words); null when
  // nobody asks.
  uint64_t* limited;
  // The parameter slot this scan runs over, or -1 for any other text.
  int arg = -1;
  // The state bits that some argument's scan set (W words); the first such
  // argument of each is kept beside it in scan.cpp. Null when nobody asks.
  uint64_t* from_arg = nullptr;
};

// Whether the rule the last match_rules call took rests on a state bit that
// a confirmation could not decide (see velk_scan_ctx::limited); false when
// it took none.
extern bool velk_pd_last_limited;

// The argument the rule the last match_rules call took was matched on: of
// its required bits that an argument's scan set, the lowest slot that set
// one (each bit's own slot being the first that set it, as the arguments
// are scanned in slot order); -1 when it requires none or no rule was taken.
extern int32_t velk_pd_last_arg;

// The rule that one hooked call matches, or null. fn is a function record
// of the loaded flat database; flow/flow_len the call's flow text (only the
// low 32 bits of the length are used); level the lowest rule level that may
// match; group the chain-group id asked for. When no rule is taken and
// state_out is given, it receives word 0 of the final match state (bit 1
// still set means no clear record fired); when a rule is taken it is left
// alone. Allocates nothing; must not run concurrently with another scan.
const velk_pd_rule* match_rules(const velk_pd_function* fn, const char* flow, uint64_t flow_len,
                                int level, int group, uint64_t* state_out);

// Hyperscan match callbacks; context is a velk_scan_ctx. Ids in the
// confirmed range count only when their PCRE pattern matches the whole
// scanned text from its first byte.
//   match_set_index                        sets the id's bit; 0
//   match_set_index_exclude_list_args      sets bit 7, clears bit 8; -3 (stop)
//   match_set_index_exclude_list_script    clears bit 9; -3 (stop: a second
//                                          match could change nothing)
//   match_set_index_domain_blak_list_args  sets bit 10; -3 (stop)
// A rejected id changes nothing and returns 0.
int match_set_index(unsigned int id, unsigned long long from, unsigned long long to,
                    unsigned int flags, void* context);
int match_set_index_exclude_list_args(unsigned int id, unsigned long long from,
                                      unsigned long long to, unsigned int flags, void* context);
int match_set_index_exclude_list_script(unsigned int id, unsigned long long from,
                                        unsigned long long to, unsigned int flags, void* context);
int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long from,
                                          unsigned long long to, unsigned int flags,
                                          void* context);
