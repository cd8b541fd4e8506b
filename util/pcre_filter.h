// Early refusal for a match from offset 0: what a compiled pattern reports
// about every string it can match, turned into a test a subject can fail
// before pcre_exec runs.
//
// The stored expressions run with PCRE_NO_START_OPTIMIZE (with or without
// PCRE_ANCHORED), so PCRE itself never refuses early. Every fact used here
// comes from pcre_fullinfo and is, as PCRE documents it, a property of any
// successful match path from any start position, whatever the start-up
// optimisations; where PCRE 8's own computation of a fact falls short, the
// fact is used less or not at all (velk_pcre_filter_of says where):
//
//   PCRE_INFO_MINLENGTH      a match consumes at least that many characters
//                            from its start (studied patterns only, and
//                            only with a required byte); a UTF-8 character
//                            is at least one byte, so the bound holds for
//                            subject bytes too
//   PCRE_INFO_FIRSTCHARACTER the first byte of every match (flags 1 only;
//                            flags 2, "after a newline", is not used); in
//                            a pattern with groups a subroutine call that
//                            may be skipped can come first and consume
//                            other bytes, so there it only tells a byte
//                            that every match holds
//   PCRE_INFO_FIRSTTABLE     the set of first bytes of every match
//   PCRE_INFO_REQUIREDCHAR   a byte every match holds (flags 1 only); PCRE
//                            drops it for patterns with (*ACCEPT)
//
// pcre_fullinfo does not tell whether the first or required byte was
// recorded caselessly, so both are always taken together with their other
// case under the default character tables (the ASCII letters): a weaker
// test, never a wrong one. PCRE records either only where the case rules
// make one byte value (or its ASCII pair) certain, also in UTF-8 mode.
//
// Backtracking verbs only cut off start positions or paths; they never make
// a match that no path from its start position makes, so they leave every
// test above sound. \K and lookbehind move the reported start or look before
// it, but the facts are about the bytes consumed from the start position.
// A subject that is not valid UTF-8 for a UTF-8 pattern is refused by PCRE
// itself, so refusing it earlier gives the same "no match".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <pcre.h>

struct velk_pcre_filter {
  // Fewest subject bytes any match needs (0: no bound).
  uint32_t min_length = 0;
  // The pattern is anchored by itself (PCRE_INFO_OPTIONS has PCRE_ANCHORED).
  bool self_anchored = false;
  // 0: no first-byte test; 1: the first byte is first_pair[0] or [1];
  // 2: the first byte is in first_set.
  uint8_t first_kind = 0;
  uint8_t first_pair[2] = {0, 0};
  // Whether an anchored match may test the fixed first byte at offset 0
  // itself; otherwise it is only known to occur before the last start that
  // leaves room for the shortest match (see velk_pcre_filter_of).
  bool first_at_start = false;
  // Whether every match holds req_pair[0] or req_pair[1].
  bool has_req = false;
  uint8_t req_pair[2] = {0, 0};
  // Bit b % 8 of byte b / 8 is set for each allowed first byte.
  uint8_t first_set[32] = {};

  // True when no test applies: the subject always goes to PCRE.
  bool empty() const { return min_length == 0 && first_kind == 0 && !has_req; }

  // True when a match from offset 0 with exec options `options` cannot
  // succeed on the length bytes at subject.
  bool refuses(const char* subject, size_t length, int options) const;
};

// Fills *out from the compiled pattern code and its study data extra (an
// aligned pcre_extra, may be null). Returns false, with *out empty, when
// pcre_fullinfo refuses the pattern (wrong magic number, other mode).
bool velk_pcre_filter_of(const void* code, const void* extra, velk_pcre_filter* out);

namespace velk::detail {

inline bool in_set(const uint8_t* set, unsigned char c) { return (set[c >> 3] >> (c & 7)) & 1u; }

inline bool holds_either(const char* s, size_t n, const uint8_t pair[2]) {
  if (std::memchr(s, pair[0], n) != nullptr) return true;
  return pair[1] != pair[0] && std::memchr(s, pair[1], n) != nullptr;
}

}  // namespace velk::detail

inline bool velk_pcre_filter::refuses(const char* subject, size_t length, int options) const {
  using namespace velk::detail;
  if (length < min_length) return true;
  if (first_kind != 0) {
    // A first byte implies a match of at least one byte; the last start
    // that leaves room for the shortest match.
    if (length == 0) return true;
    const size_t last = length - (min_length > 0 ? min_length : 1);
    const bool anchored = self_anchored || (options & PCRE_ANCHORED) != 0;
    const auto* s = reinterpret_cast<const unsigned char*>(subject);
    if (first_kind == 1) {
      if (anchored && first_at_start) {
        if (s[0] != first_pair[0] && s[0] != first_pair[1]) return true;
      } else if (!holds_either(subject, last + 1, first_pair)) {
        return true;
      }
    } else {
      const size_t end = anchored ? 1 : last + 1;
      size_t i = 0;
      while (i < end && !in_set(first_set, s[i])) ++i;
      if (i == end) return true;
    }
  }
  return has_req && !holds_either(subject, length, req_pair);
}
