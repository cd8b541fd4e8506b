// Flat database file: constants of the format and access to the parts of a
// record that its packed struct (include/velk/flatdb.h) cannot name: the
// lists and W-word tails that follow the fixed fields.
//
// Picture of a file as the loader sees it (offsets are from byte 0; every
// reference may point anywhere, in any order):
//
//   +--------------------+  0
//   | velk_pd_header     |  96 bytes, then the function list:
//   | fn, fn, ..., none  |  8 bytes each
//   +--------------------+
//   | velk_pd_function   |  64 bytes, then clear list + none, rule list + none
//   | velk_pd_rule       |  32 bytes + W words of required state
//   | velk_pd_clear      |   8 bytes + W words of condition
//   | velk_pd_group      |  12 bytes
//   | velk_pd_confirm    |  16 bytes + compiled PCRE pattern
//   | study data, names, initial state, tables, lists ...
//   | Hyperscan database |  the library's in-memory block, placed so that
//   |                    |  its bytecode lands on a 64-byte boundary
//   +--------------------+  file size
//
// Nothing here checks anything: these helpers are used on records that the
// loader has already found to lie wholly inside the mapping.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/velk/flatdb.h"
#include "util/bytes.h"

inline constexpr uint64_t velk_pd_magic = 0x5C005C005C005C00ull;
inline constexpr uint64_t velk_pd_version = 1792;

// Both spellings of "no reference".
inline constexpr bool velk_pd_is_none(uint64_t off) { return off == 0 || off == ~0ull; }

// Bytes of one list entry or state word.
inline constexpr uint64_t velk_pd_word = 8;

// Where the lists start inside their records.
inline constexpr uint64_t velk_pd_function_list_at = sizeof(velk_pd_header);
inline constexpr uint64_t velk_pd_clear_list_at = sizeof(velk_pd_function);

// ---- function flags: which scans and checks run --------------------------

inline constexpr uint64_t velk_pd_flag_flow = 1ull << 2;          // flow database over the flow
inline constexpr uint64_t velk_pd_flag_params = 1ull << 3;        // parameter database, each parameter
inline constexpr uint64_t velk_pd_flag_script = 1ull << 4;        // script database over the script
inline constexpr uint64_t velk_pd_flag_first_param = 1ull << 5;   // first-parameter database
inline constexpr uint64_t velk_pd_flag_second_param = 1ull << 6;  // second-parameter database
inline constexpr uint64_t velk_pd_flag_exclude_args = (1ull << 7) | (1ull << 8);
inline constexpr uint64_t velk_pd_flag_exclude_script = 1ull << 9;
inline constexpr uint64_t velk_pd_flag_domains = 1ull << 10;
inline constexpr uint64_t velk_pd_flag_mail = 1ull << 11;
inline constexpr uint64_t velk_pd_flag_fopen_read = 1ull << 12;
inline constexpr uint64_t velk_pd_flag_danger = (1ull << 13) | (1ull << 14);
inline constexpr uint64_t velk_pd_flag_danger_or_exclude = 1ull << 14;
// Flag bits 2..4 are also copied into state word 0 at the start of a scan.
inline constexpr uint64_t velk_pd_flags_into_state = 0x1C;

// ---- fixed bits of state word 0 ------------------------------------------

inline constexpr uint64_t velk_pd_state_no_clear = 1ull << 1;        // cleared when a clear record fires
inline constexpr uint64_t velk_pd_state_exclude_arg = 1ull << 7;     // set by an exclusion match on a parameter
inline constexpr uint64_t velk_pd_state_no_exclude_arg = 1ull << 8;  // cleared by it
inline constexpr uint64_t velk_pd_state_no_exclude_script = 1ull << 9;
inline constexpr uint64_t velk_pd_state_domain = 1ull << 10;
inline constexpr uint64_t velk_pd_state_mail = 1ull << 11;
inline constexpr uint64_t velk_pd_state_not_read_only = 1ull << 12;  // cleared for fopen "r"/"rb"
inline constexpr uint64_t velk_pd_state_danger = 1ull << 13;
inline constexpr uint64_t velk_pd_state_danger_or_exclude = 1ull << 14;
// Set in the initial state by a compiler that knows limit verdicts, and
// never cleared: a rule that requires it asks for a match of it that rests
// on an expression out of its match budget to be acted on (a limit verdict
// of any other rule is only recorded).
inline constexpr uint64_t velk_pd_state_on_limit_block = 1ull << 15;

// Parameters of at least this many bytes go to the exclusion and domain
// databases.
inline constexpr uint64_t velk_pd_min_scanned_param = 5;

// ---- tails ------------------------------------------------------------------

inline const unsigned char* velk_pd_bytes(const void* record) {
  return static_cast<const unsigned char*>(record);
}
// W words of required state right after the rule's fixed part.
inline const unsigned char* velk_pd_rule_required(const velk_pd_rule* r) {
  return velk_pd_bytes(r) + sizeof(velk_pd_rule);
}
// W words of condition right after the clear record's fixed part.
inline const unsigned char* velk_pd_clear_condition(const velk_pd_clear* c) {
  return velk_pd_bytes(c) + sizeof(velk_pd_clear);
}
// The compiled PCRE pattern right after the confirmation record's fixed part.
inline const unsigned char* velk_pd_confirm_pattern(const velk_pd_confirm* c) {
  return velk_pd_bytes(c) + sizeof(velk_pd_confirm);
}
// Word i of a list or tail that starts at p.
inline uint64_t velk_pd_word_at(const unsigned char* p, uint64_t i) {
  return velk::load_le<uint64_t>(p + i * velk_pd_word);
}
