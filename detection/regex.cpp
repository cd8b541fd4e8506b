// The one way a stored expression is run, for both database forms, and the
// budget every run is held to.
#include <pcre.h>

#include <cstring>

#include "detection/detection.h"

static_assert(velk_pcre_anchored == (PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE));
static_assert(velk_pcre_search == PCRE_NO_START_OPTIMIZE);
static_assert(velk_stored_extra_flags ==
              (PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION));

uint64_t velk_regex_limit_hits = 0;

namespace {

// Result vector: 30 integers, as every match of the rule files is defined.
constexpr int kOvectorSize = 30;

// Fallback when the library does not tell its frame size (a build that
// recurses on the heap reports none): the size PCRE 8 frames have on x86-64.
constexpr long kFallbackFrameBytes = 512;

// Frames of PCRE's recursive matcher that fit the stack budget. Asked once:
// a call with a null pattern and length -999 returns the frame size,
// negated, without matching anything.
unsigned long recursion_limit() {
  static const unsigned long limit = [] {
    long frame = -static_cast<long>(pcre_exec(nullptr, nullptr, nullptr, -999, -999, 0, nullptr, 0));
    if (frame <= 0 || frame > 16 * kFallbackFrameBytes) frame = kFallbackFrameBytes;
    return static_cast<unsigned long>(velk_match_stack_budget / static_cast<unsigned long>(frame));
  }();
  return limit;
}

int run(const void* code, const pcre_extra* stored, const char* subject, int length, int options) {
  if (code == nullptr || subject == nullptr || length < 0) return velk_rx_no;
  // The stored record may start at any byte: an aligned copy, of which only
  // the study data and match limits are used (pointers to executable code,
  // tables, callout data or a mark slot cannot be valid in a rule file). A
  // stored limit can only tighten the budget.
  pcre_extra use = {};
  if (stored != nullptr) {
    std::memcpy(&use, stored, sizeof use);
    use.flags &= velk_stored_extra_flags;
  }
  const unsigned long steps = velk_match_budget(static_cast<uint64_t>(length), options);
  const unsigned long depth = recursion_limit();
  if ((use.flags & PCRE_EXTRA_MATCH_LIMIT) == 0 || use.match_limit > steps) use.match_limit = steps;
  if ((use.flags & PCRE_EXTRA_MATCH_LIMIT_RECURSION) == 0 || use.match_limit_recursion > depth)
    use.match_limit_recursion = depth;
  use.flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  int ovector[kOvectorSize];
  const int rc = pcre_exec(static_cast<const pcre*>(code), &use, subject, length, 0, options, ovector,
                           kOvectorSize);
  if (rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_RECURSIONLIMIT) {
    ++velk_regex_limit_hits;
    return velk_rx_limit;
  }
  return rc > 0 ? velk_rx_yes : velk_rx_no;
}

}  // namespace

unsigned long velk_match_budget(uint64_t length, int options) {
  // An unanchored run is PCRE's own loop over start positions, each held to
  // the budget on its own: it gets the base. An anchored run is one attempt
  // over the whole subject (a search written with a lazy any-text prefix
  // steps once per byte), so its budget grows with the length.
  if ((options & PCRE_ANCHORED) == 0) return velk_match_steps_base;
  const uint64_t cap = (uint64_t{1} << 40);  // beyond any subject the windows allow
  const uint64_t n = length < cap ? length : cap;
  return static_cast<unsigned long>(velk_match_steps_base + velk_match_steps_per_byte * n);
}

int velk_regex_exec(const void* code, const void* extra, const char* subject, int length, int options) {
  return run(code, static_cast<const pcre_extra*>(extra), subject, length, options);
}

bool velk_regex_match(const void* code, const void* extra, const char* subject, int length,
                      int options) {
  return velk_regex_exec(code, extra, subject, length, options) != velk_rx_no;
}

bool velk_regex_match_study(const void* code, const void* study, const char* subject, int length,
                            int options) {
  return velk_regex_exec_study(code, study, subject, length, options) != velk_rx_no;
}

int velk_regex_exec_study(const void* code, const void* study, const char* subject, int length, int options) {
  pcre_extra use = {};
  if (study != nullptr) {
    use.flags = PCRE_EXTRA_STUDY_DATA;
    use.study_data = const_cast<void*>(study);
  }
  return run(code, &use, subject, length, options);
}
