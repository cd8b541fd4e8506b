// Stored expressions of the loaded database: brought to this machine's byte
// order the first time they are matched, and refused early when the subject
// cannot match (util/pcre_filter.h).
//
// A mapped dump is used in place and shared by every process that maps it,
// so nothing is done over the database at load. Instead each expression
// that lies inside the database's region is looked up by its address in a
// per-process table the first time it is matched. The entry is made once:
// an expression written on a host of the other byte order (or carrying a
// tables address) is converted in place, the only write this module makes
// into the region; one already in host order is never written, so its page
// stays shared. Then its early-refusal facts are taken from pcre_fullinfo
// into the entry. The code and study blocks must lie wholly inside the
// region to be converted or read for the facts; otherwise the expression
// goes to pcre_exec as it is, which refuses a foreign one.
//
// State owned here: the table (velk_stored_regex_table). It is emptied
// whenever velk_ruledb_generation moves (a database installed or cleared),
// and grows by doubling, so it holds at most one slot per expression matched
// since the load (16 bytes, and 44 more for one with a test). When memory
// for it is short, the expression is still prepared, and prepared again at
// its next match; facts that find no room are dropped (PCRE decides).
#pragma once

#include <cstdint>

#include "util/pcre_filter.h"

// One expression of the database, by the address of its code. Slots are
// small so that the lookup of an expression with no test touches one cache
// line; the facts of those that have some lie in a separate dense array.
struct velk_stored_regex_slot {
  const void* code;  // null: free slot
  uint32_t facts;    // 0: no test applies; else 1 + index into filters
  // Its search form (see velk_db_regex_search): 0 not made yet, 1 + index
  // into searches, velk_stored_regex_self_anchored when the expression is
  // anchored by itself (its own run is the search), or
  // velk_stored_regex_no_search when it cannot be made.
  uint32_t search;
};
inline constexpr uint32_t velk_stored_regex_no_search = UINT32_MAX;
inline constexpr uint32_t velk_stored_regex_self_anchored = UINT32_MAX - 1;

struct velk_stored_regex_table_state {
  velk_stored_regex_slot* slots = nullptr;  // mask + 1 of them, or null
  uint32_t mask = 0;
  uint32_t used = 0;
  velk_pcre_filter* filters = nullptr;  // filter_capacity of them, or null
  uint32_t filter_count = 0;
  uint32_t filter_capacity = 0;
  void** searches = nullptr;  // compiled search forms, search_capacity of them
  uint32_t search_count = 0;
  uint32_t search_capacity = 0;
  uint64_t generation = ~uint64_t{0};  // velk_ruledb_generation it describes
  uintptr_t region_base = 0;           // the region of that database
  uint64_t region_size = 0;
};
extern velk_stored_regex_table_state velk_stored_regex_table;

// Flags of velk_db_regex_match.
inline constexpr int velk_db_regex_study = 1;    // run with the study data extra
inline constexpr int velk_db_regex_to_host = 2;  // convert to host order if needed

// Runs the stored expression code (with its stored study data extra, which
// the match uses only under velk_db_regex_study) as velk_regex_match does,
// prepared and refused early as described above. An expression outside the
// database's region runs as it is.
int velk_db_regex_exec(const void* code, const void* extra, int flags, const char* subject, int length,
                       int options);
// velk_db_regex_exec with a limit counting as a match (see velk_regex_match).
bool velk_db_regex_match(const void* code, const void* extra, int flags, const char* subject,
                         int length, int options);

// An unanchored search of a stored expression whose source text is text
// (may be null), over the whole subject under one budget. PCRE holds each
// start position of its own search loop to the budget separately, so an
// unanchored run of an expression that costs a little at every position
// costs that at each of a long argument's positions; instead the search
// runs, like the flat form's confirmation, as one anchored attempt of
// "[\s\S]*?(?:text)" compiled with the stored expression's options, made
// the first time it is needed and kept until the database changes. An
// expression anchored by itself (every branch begins with '^') can match at
// the start only: it runs as one anchored attempt of its own. When the
// search form cannot be made (no text inside the region, or it does not
// compile), the stored expression runs unanchored as it is.
int velk_db_regex_search(const void* code, const void* extra, const char* text, int flags,
                         const char* subject, int length);
