// Parameter check: marks a hooked call whose arguments look dangerous by
// upper-casing its letter before the host records it in the flow, and the
// read-only-open question the host asks after a chain check.
#include <cctype>
#include <cstring>

#include "context/log.h"
#include "context/params.h"
#include "detection/detection.h"
#include "detection/stored_regex.h"
#include "ruledb/ruledb.h"

namespace {

// Parameter-check bits of a function's code.
constexpr int kPatternTest = 4;
constexpr int kDomainTest = 2;

// Shortest arguments each test looks at: a pattern needs two characters to
// say anything, a domain name five ("a.bc" is not worth a lookup).
constexpr int32_t kPatternMinLen = 2;
constexpr int32_t kDomainMinLen = 5;

void mark(char* code) { *code = static_cast<char>(std::toupper(static_cast<unsigned char>(*code))); }

bool pattern_hit() {
  if (velk_db_param_patterns == nullptr) return false;
  const int n = velk_filled_param_slots();
  for (int i = 0; i < n; ++i) {
    const velk_param_view arg = velk_param_arg(i);
    if (arg.length < kPatternMinLen) continue;
    for (const velk_param_pattern* p = velk_db_param_patterns; p != nullptr; p = p->next) {
      if (p->size <= 0) continue;
      if (velk_any_window(arg, [&](const char* text, int len) {
            return velk_db_regex_match(p->code, p->extra, velk_db_regex_study | velk_db_regex_to_host, text,
                                       len, velk_pcre_anchored);
          })) {
        if (p->mode == 1) velk_set_logger_rce();
        return true;
      }
    }
  }
  return false;
}

bool domain_hit() {
  if (velk_db_domains == nullptr) return false;
  const int n = velk_filled_param_slots();
  for (int i = 0; i < n; ++i) {
    const velk_param_view arg = velk_param_arg(i);
    if (arg.length < kDomainMinLen) continue;
    char domain[256] = {};
    velk_extract_domain_name_n(arg.data, arg.length, domain);
    if (map_get_(&velk_db_domains->core, domain) != nullptr) return true;
  }
  return false;
}

}  // namespace

void velk_param_check(char* code, void* /*unused*/, int flags) {
  if (flags == 0 || code == nullptr || velk_param_count <= 0) return;
  // The tests stop at the first hit: at most one mark, and the domain test
  // runs only when no pattern matched.
  if ((flags & kPatternTest) != 0 && pattern_hit()) {
    mark(code);
    return;
  }
  if ((flags & kDomainTest) != 0 && domain_hit()) mark(code);
}

int velk_check_open_read(const char* function_name, void* /*unused*/, int recognizer, int chain_id) {
  if (recognizer != VELK_RECOGNIZER_COMMON || chain_id < velk_category1_id_min || chain_id > velk_category1_id_max ||
      function_name == nullptr)
    return 0;
  if (std::strcmp(function_name, "file_get_contents") == 0) return 1;
  if (std::strcmp(function_name, "fopen") != 0) return 0;
  // The mode is the second argument: r, R, rb, rt and the like read only;
  // r+ also writes, and longer modes (rb+) are not taken as read-only.
  if (velk_param_count < 2) return 0;
  const int32_t len = velk_param_lens[1];
  if (len != 1 && len != 2) return 0;
  const char* mode = velk_param_slots[1].value;
  if (std::tolower(static_cast<unsigned char>(mode[0])) != 'r') return 0;
  return len == 2 && mode[1] == '+' ? 0 : 1;
}
