// Early refusal facts of a compiled pattern (see pcre_filter.h).
#include "util/pcre_filter.h"

namespace {

// The other case of c under PCRE's default character tables, which every
// stored pattern uses (it carries no tables of its own): ASCII letters only.
uint8_t other_case(uint32_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A' + 'a');
  return static_cast<uint8_t>(c);
}

}  // namespace

bool velk_pcre_filter_of(const void* code, const void* extra, velk_pcre_filter* out) {
  *out = velk_pcre_filter{};
  const auto* re = static_cast<const pcre*>(code);
  const auto* ex = static_cast<const pcre_extra*>(extra);
  unsigned long options = 0;
  int min_length = -1;
  int first_flags = 0;
  uint32_t first = 0;
  int req_flags = 0;
  uint32_t req = 0;
  const unsigned char* table = nullptr;
  int groups = 0;
  if (pcre_fullinfo(re, ex, PCRE_INFO_CAPTURECOUNT, &groups) != 0 ||
      pcre_fullinfo(re, ex, PCRE_INFO_OPTIONS, &options) != 0 ||
      pcre_fullinfo(re, ex, PCRE_INFO_MINLENGTH, &min_length) != 0 ||
      pcre_fullinfo(re, ex, PCRE_INFO_FIRSTCHARACTERFLAGS, &first_flags) != 0 ||
      pcre_fullinfo(re, ex, PCRE_INFO_FIRSTCHARACTER, &first) != 0 ||
      pcre_fullinfo(re, ex, PCRE_INFO_REQUIREDCHARFLAGS, &req_flags) != 0 ||
      pcre_fullinfo(re, ex, PCRE_INFO_REQUIREDCHAR, &req) != 0 ||
      pcre_fullinfo(re, ex, PCRE_INFO_FIRSTTABLE, &table) != 0) {
    return false;
  }
  velk_pcre_filter f;
  f.self_anchored = (options & PCRE_ANCHORED) != 0;
  // In the 8-bit library both characters are data units (bytes).
  if (req_flags == 1 && req <= 0xFF) {
    f.has_req = true;
    f.req_pair[0] = static_cast<uint8_t>(req);
    f.req_pair[1] = other_case(req);
  }
  // The study's minimum is trusted only when a required byte is recorded.
  // The compiler drops the required byte of every pattern that holds
  // (*ACCEPT), and the minimum of such a pattern can be wrong: the length
  // study skips a group that may repeat zero times without looking inside,
  // so for (?:a(*ACCEPT))??bc it reports 2 bytes while "a" matches. The
  // first-byte study does look inside such groups (and gives up on a
  // (*ACCEPT) it meets before any byte), so its table stands on its own.
  if (f.has_req && min_length > 0) f.min_length = static_cast<uint32_t>(min_length);
  if (first_flags == 1 && first <= 0xFF) {
    f.first_kind = 1;
    f.first_pair[0] = static_cast<uint8_t>(first);
    f.first_pair[1] = other_case(first);
    // The compiler can record the first byte after a skippable subroutine
    // call as the first byte of the match: for (?&d)?(?(DEFINE)(?<d>ab))b
    // it reports "b", yet "abb" matches from offset 0. PCRE itself uses the
    // byte only to choose where an unanchored match starts, and there the
    // byte still occurs in the match. A call needs a group to name, so
    // without groups the byte stands at the match's start.
    f.first_at_start = groups == 0;
  } else if (table != nullptr) {
    f.first_kind = 2;
    std::memcpy(f.first_set, table, sizeof f.first_set);
  }
  *out = f;
  return true;
}
