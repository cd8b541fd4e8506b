// Target and exclusion checks: targets of the database's reverse-ordered set,
// the exclude-list pattern, the false-positive sets, and the host part of a
// URL-like argument.
#include <cstring>

#include "context/config.h"
#include "context/exclude.h"
#include "context/params.h"
#include "context/path_facts.h"
#include "context/script.h"
#include "detection/detection.h"
#include "detection/stored_regex.h"
#include "include/velk/util.h"
#include "ruledb/ruledb.h"

namespace {

// Out receives at most 255 characters and always a terminator; the bytes
// after the copied text are zero, as a zeroed buffer the callers pass.
constexpr size_t kDomainMax = 255;

void copy_padded(char* out, const char* text, size_t length) {
  std::memset(out, 0, kDomainMax + 1);
  std::memcpy(out, text, strnlen(text, length < kDomainMax ? length : kDomainMax));
}

// Suffix lookup of len bytes of text; the set's lengths are 32-bit.
bool in_set(const velk_rev_ordered_set* set, const char* text, size_t len) {
  if (len > UINT32_MAX) return false;
  return velk_rev_ordered_find_partial(set, text, static_cast<uint32_t>(len)) >= 0;
}

// Target detection of path against set, resolved against dir.
bool is_target(const char* path, const velk_rev_ordered_set* set, const char* dir) {
  // The real path when the system knows one; otherwise the path exactly as
  // given (looked up in place, so no length of it is ever cut).
  char real[VELK_PATH_MAX] = {};
  const char* resolved = velk_real_path_for_request(path, dir, real, sizeof real) == 0 ? real : path;
  const size_t len = std::strlen(resolved);
  if (in_set(set, resolved, len)) return true;
  // The directory that holds it may be the target.
  const char* slash = std::strrchr(resolved, '/');
  return slash != nullptr && in_set(set, resolved, static_cast<size_t>(slash - resolved));
}

// Exclude-list verdicts by subject text, for this process. A match with the
// one exclude-list pattern depends on nothing but the pattern and the text,
// so a verdict holds until the image changes. (The pattern keeps its
// options: without PCRE_NO_START_OPTIMIZE a pattern with backtracking verbs
// can match where it would not, and the image comes from outside.)
velk::text_table exclude_verdicts;
const void* exclude_verdicts_image = nullptr;
int64_t exclude_verdicts_mtime = 0;

bool exclude_list_matches(const char* text) {
  if (exclude_verdicts_image != velk_exclude_list || exclude_verdicts_mtime != velk_exclude_list_mtime) {
    exclude_verdicts.clear();
    exclude_verdicts_image = velk_exclude_list;
    exclude_verdicts_mtime = velk_exclude_list_mtime;
  }
  const size_t len = std::strlen(text);
  size_t known_len = 0;
  if (const char* known = exclude_verdicts.find(text, len, &known_len)) return known[0] == '1';
  const bool hit = velk_regex_match(velk_exclude_list, nullptr, text, static_cast<int>(len), velk_pcre_search);
  // A full table starts again: a worker that sees many distinct paths keeps
  // the recent ones.
  if (exclude_verdicts.full()) exclude_verdicts.clear();
  exclude_verdicts.add(text, len, hit ? "1" : "0", 1);
  return hit;
}

// Walks one false-positive chain; wildcard chains never use empty-flow
// entries.
bool chain_matches(const velk_rule* entry, const char* text, int length, bool wildcard) {
  for (; entry != nullptr; entry = entry->next) {
    const char* ptext = entry->flow_pattern.text;
    if (ptext == nullptr) continue;
    if (ptext[0] == 'A') {
      // An empty-flow entry: the flow is a false positive when it is empty.
      if (!wildcard && text != nullptr && text[0] == '\0') return true;
      continue;
    }
    // An entry that ran out of its budget is not taken as a false positive:
    // the rule's match stands, as a limit verdict.
    if (entry->flow_pattern.size > 0 &&
        velk_db_regex_exec(entry->flow_pattern.code, entry->flow_pattern.extra,
                           velk_db_regex_study | velk_db_regex_to_host, text, length,
                           velk_pcre_anchored) == velk_rx_yes)
      return true;
  }
  return false;
}

// Head of the chain of the set's name found at index idx, or null.
const velk_rule* chain_at(const velk_fp_set* set, int idx) {
  if (idx < 0 || set->chains == nullptr || idx >= set->chain_count) return nullptr;
  return set->chains[idx].head;
}

}  // namespace

int velk_target_detection_by_map_reverse(const char* path, const velk_rev_ordered_set* set) {
  if (path == nullptr || set == nullptr) return 0;
  char dir[VELK_PATH_MAX];
  velk_cur_script_dir_or_root(dir);
  return is_target(path, set, dir) ? 1 : 0;
}

int velk_target_fpa_postivie_detection_by_map_reverse() {
  if (velk_db_targets == nullptr || velk_param_count <= 0) return 0;
  char dir[VELK_PATH_MAX];
  velk_cur_script_dir_or_root(dir);
  const int n = velk_filled_param_slots();
  char buf[VELK_PATH_MAX];
  for (int i = 0; i < n; ++i) {
    if (velk_param_arg(i).length < uint64_t{velk_target_min_len}) continue;
    const char* path = velk_param_path(i, buf);
    if (path != nullptr && is_target(path, velk_db_targets, dir)) return 1;
  }
  return 0;
}

int velk_check_exclude_list() { return velk_exclude_list_slot() >= 0 ? 1 : 0; }

int velk_exclude_list_slot() {
  if (velk_exclude_list_opt == 0 || velk_exclude_list == nullptr || velk_param_count <= 0) return -1;
  char dir[VELK_PATH_MAX];
  velk_cur_script_dir_or_root(dir);
  const int n = velk_filled_param_slots();
  char buf[VELK_PATH_MAX];
  for (int i = 0; i < n; ++i) {
    const velk_param_view arg = velk_param_arg(i);
    if (arg.length == 0) continue;
    // A path is matched as the file it names; any other argument (a NUL
    // byte, too long for a path) as its bytes.
    const char* path = velk_param_path(i, buf);
    char real[VELK_PATH_MAX];  // always written: a terminated text
    if (path != nullptr && velk_real_path_for_request(path, dir, real, sizeof real) == 0) {
      if (exclude_list_matches(real)) return i;
      continue;
    }
    if (velk_any_window(arg, [](const char* text, int len) {
          return velk_regex_match(velk_exclude_list, nullptr, text, len, velk_pcre_search);
        }))
      return i;
  }
  return -1;
}

int velk_check_fp_inner(const char* text, int length, int wildcard, const velk_fp_set* set) {
  if (set == nullptr) return 0;
  const int idx = velk_rev_ordered_find_partial(&set->names, velk_cur_php_fname,
                                                static_cast<uint32_t>(velk_cur_php_fname_len));
  if (const velk_rule* chain = chain_at(set, idx); chain != nullptr)
    return chain_matches(chain, text, length, false) ? 1 : 0;
  // No chain of the script's own: the wildcard chain, when asked for.
  if (wildcard == 0) return 0;
  const velk_rule* any = chain_at(set, velk_rev_ordered_find_partial(&set->names, "***", 3));
  return chain_matches(any, text, length, true) ? 1 : 0;
}

void velk_extract_domain_name(const char* text, char* out) {
  if (text == nullptr) text = "";
  velk_extract_domain_name_n(text, std::strlen(text), out);
}

void velk_extract_domain_name_n(const char* text, uint64_t length, char* out) {
  if (text == nullptr) {
    text = "";
    length = 0;
  }
  if (length <= 3) {  // also the empty text: 255 zero bytes
    copy_padded(out, text, static_cast<size_t>(length));
    return;
  }
  const char* end = text + length;
  const void* sep = memmem(text, static_cast<size_t>(length), "://", 3);
  const char* host = sep != nullptr ? static_cast<const char*>(sep) + 3 : text;
  const size_t rest = static_cast<size_t>(end - host);
  if (rest <= 3) {
    copy_padded(out, host, rest);
    return;
  }
  if (std::memcmp(host, "www.", 4) == 0) host += 4;
  size_t n = 0;
  while (n < kDomainMax && host + n < end && host[n] != ':' && host[n] != '/' && host[n] != '\0') ++n;
  std::memcpy(out, host, n);
  out[n] = '\0';
}
