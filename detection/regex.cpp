// The one way a stored expression is run, for both database forms.
#include <pcre.h>

#include <cstring>

#include "detection/detection.h"

static_assert(velk_pcre_anchored == (PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE));
static_assert(velk_pcre_search == PCRE_NO_START_OPTIMIZE);
static_assert(velk_stored_extra_flags ==
              (PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION));

namespace {


// Result vector: 30 integers, as every match of the rule files is defined.
constexpr int kOvectorSize = 30;

bool run(const void* code, const pcre_extra* extra, const char* subject, int length, int options) {
  if (code == nullptr || subject == nullptr || length < 0) return false;
  int ovector[kOvectorSize];
  const int rc = pcre_exec(static_cast<const pcre*>(code), extra, subject, length, 0, options, ovector,
                           kOvectorSize);
  return rc > 0;
}

}  // namespace

bool velk_regex_match(const void* code, const void* extra, const char* subject, int length,
                      int options) {
  // The stored record may start at any byte; take an aligned copy.
  pcre_extra study;
  const pcre_extra* use = nullptr;
  if (extra != nullptr) {
    std::memcpy(&study, extra, sizeof study);
    study.flags &= velk_stored_extra_flags;
    use = &study;
  }
  return run(code, use, subject, length, options);
}

bool velk_regex_match_study(const void* code, const void* study, const char* subject, int length,
                            int options) {
  pcre_extra use = {};
  if (study != nullptr) {
    use.flags = PCRE_EXTRA_STUDY_DATA;
    use.study_data = const_cast<void*>(study);
  }
  return run(code, study != nullptr ? &use : nullptr, subject, length, options);
}
