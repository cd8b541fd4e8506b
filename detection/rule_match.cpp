// Rule match: whether one rule record matches the current hooked call, its
// flow, its parameter slots and the current script. This is the one place
// where a rule's fields are interpreted; the steps run in a fixed order,
// cheapest first, and the first refusal ends the match.
#include <cctype>
#include <cstdint>
#include <cstring>

#include "context/inputs.h"
#include "context/params.h"
#include "context/script.h"
#include "detection/detection.h"
#include "detection/stored_regex.h"
#include "include/velk/util.h"
#include "include/velk/whitelist.h"
#include "ruledb/ruledb.h"

namespace {

bool flow_matches(const velk_rule* rule, const char* flow, uint64_t flow_len) {
  switch (rule->flow_match) {
    case VELK_FLOW_MATCH_PATTERN:
      // The length is cut to 32 bits, as the matcher takes it.
      return velk_db_regex_match(rule->flow_pattern.code, rule->flow_pattern.extra,
                                 velk_db_regex_study | velk_db_regex_to_host, flow,
                                 static_cast<int>(static_cast<uint32_t>(flow_len)), velk_pcre_anchored);
    case VELK_FLOW_MATCH_LITERAL: {
      const char* literal = rule->literal;
      const uint64_t n = rule->literal_len;
      return literal != nullptr && n != 0 && n <= flow_len && std::strncmp(flow, literal, n) == 0;
    }
    default:
      return static_cast<unsigned char>(flow[0]) == rule->first_char;
  }
}

// The rule's function-name restriction.
bool function_allowed(const velk_rule* rule, const char* function_name) {
  if (rule->use_func_names == 0) return true;
  return function_name != nullptr && rule->func_names != nullptr &&
         map_get_(&rule->func_names->core, function_name) != nullptr;
}

// Takes slot s as the matched argument when it lies below the one taken:
// when several argument tests of a rule pass, the lowest slot that passed
// any of them is reported. Each test's own slot is the first that passes
// it, so the answer does not depend on the order of the tests (the flat
// form, which scans the arguments in slot order, reaches the same one).
inline void note_slot(int* slot, int s) {
  if (s >= 0 && (*slot < 0 || s < *slot)) *slot = s;
}

// The first parameter slot that names a file carrying a danger mark, or -1.
int danger_marked() {
  if (velk_malware_dir_path == nullptr || velk_cur_php_fname[0] == '\0' || velk_param_count <= 0)
    return -1;
  const int n = velk_filled_param_slots();
  char buf[VELK_PATH_MAX];
  for (int i = 0; i < n; ++i) {
    if (velk_param_arg(i).length == 0) continue;
    const char* path = velk_param_path(i, buf);
    if (path != nullptr && velk_check_if_file_marked_as_danger(path, velk_cur_php_fname, velk_malware_dir_fd) != 0)
      return i;
  }
  return -1;
}

// The rule's own targets: the first slot longer than 4 bytes that ends with
// one, or -1.
int rule_target_hit(const velk_rule* rule) {
  if (velk_param_count <= 0) return -1;
  const int n = velk_filled_param_slots();
  for (int i = 0; i < n; ++i) {
    velk_param_view arg = velk_param_arg(i);
    if (arg.length < uint64_t{velk_target_min_len}) continue;
    // A suffix lookup: of an argument beyond 32-bit lengths, its tail.
    if (arg.length > UINT32_MAX) {
      arg.data += arg.length - UINT32_MAX;
      arg.length = UINT32_MAX;
    }
    if (velk_rev_ordered_find_partial(&rule->targets, arg.data, static_cast<uint32_t>(arg.length)) >= 0)
      return i;
  }
  return -1;
}

// The first slot whose last suffix_len bytes equal the rule's parameter
// suffix, or -1.
int suffix_hit(const char* suffix, uint64_t suffix_len) {
  const int n = velk_filled_param_slots();
  for (int i = 0; i < n; ++i) {
    const velk_param_view arg = velk_param_arg(i);
    if (arg.length < suffix_len) continue;
    if (std::memcmp(arg.data + (arg.length - suffix_len), suffix, suffix_len) == 0) return i;
  }
  return -1;
}

// A "fopen" call whose mode (slot 1) is exactly "r" or "rb".
bool read_mode_fopen(const char* function_name) {
  if (function_name == nullptr || std::strncmp(function_name, "fopen", 5) != 0) return false;
  if (velk_param_count <= 1) return false;
  const char* mode = velk_param_slots[1].value;
  const int32_t len = velk_param_lens[1];
  return (len == 1 && mode[0] == 'r') || (len == 2 && mode[0] == 'r' && mode[1] == 'b');
}

// Steps of the danger-mark rules (match_mode 1 and 2) after the flow test;
// *slot receives the argument that passed.
int danger_rule_match(const velk_rule* rule, const char* function_name, bool exclude_list_too, int* slot) {
  if (!function_allowed(rule, function_name)) return 0;
  if (!velk_rule_request_cond_holds(rule, function_name)) return 0;
  int marked = danger_marked();
  if (marked < 0 && exclude_list_too) marked = velk_exclude_list_slot();
  if (marked < 0) return 0;
  note_slot(slot, marked);
  if (rule->use_targets == 0) return 1;
  const int target = rule_target_hit(rule);
  if (target < 0) return 0;
  note_slot(slot, target);
  return 1;
}

// The flag tests of a flow rule with positive flags, in precedence 2, 1, 4.
// True when the match may go on.
bool flags_allow(const velk_rule* rule, const char* function_name) {
  const int32_t flags = rule->flags;
  if ((flags & VELK_RULE_FLAG_REFUSE_TARGET_PARAM) != 0)
    return velk_target_fpa_postivie_detection_by_map_reverse() == 0;
  if ((flags & VELK_RULE_FLAG_REFUSE_TARGET_SCRIPT) != 0) {
    if (read_mode_fopen(function_name)) return false;
    if (velk_target_fpa_postivie_detection_by_map_reverse() != 0) {
      if (velk_cur_php_fname[0] == '\0') return false;
      if (velk_target_detection_by_map_reverse(velk_cur_php_fname, velk_db_targets) != 0) return false;
    }
    return true;
  }
  if ((flags & VELK_RULE_FLAG_REFUSE_READ_OR_TARGET) != 0) {
    if (read_mode_fopen(function_name)) return false;
    return velk_target_fpa_postivie_detection_by_map_reverse() == 0;
  }
  // Positive flags without 1, 2 or 4 (a request-start rule): never here.
  return false;
}

// The match itself; *slot receives the argument that passed the rule's
// argument tests (left at -1 when the rule has none).
int rule_match(const velk_rule* rule, char* flow, uint64_t flow_len, const char* function_name, int* slot) {
  if (rule == nullptr) return 0;
  // An absent flow reads as the empty one; nothing is then marked in place.
  char empty_flow[1] = {'\0'};
  if (flow == nullptr) {
    flow = empty_flow;
    flow_len = 0;
  }

  // 1. Presence gate, 2. white-list, 3. flow test.
  if (rule->flow_match == VELK_FLOW_MATCH_PATTERN && rule->flow_pattern.size <= 0) return 0;
  if (velk_is_file_white_listed(static_cast<uint32_t>(rule->id)) != 0) return 0;
  if (!flow_matches(rule, flow, flow_len)) return 0;

  // 4. By match mode.
  if (rule->match_mode == VELK_MATCH_DANGER_MARK_OR_EXCLUDE)
    return danger_rule_match(rule, function_name, true, slot);
  if (rule->match_mode == VELK_MATCH_DANGER_MARK) return danger_rule_match(rule, function_name, false, slot);

  // 7. Flow rule.
  if (rule->mail_check == 1) return velk_check_mail_heuristic(function_name);
  if (velk_precheck_script_ext(rule) == 0) return 0;

  if (rule->param_suffix != nullptr && rule->param_suffix_len != 0) {
    const int hit = velk_param_count <= 0 ? -1 : suffix_hit(rule->param_suffix, rule->param_suffix_len);
    if (hit < 0) return 0;
    note_slot(slot, hit);
  }

  const velk_param_matcher* pm = &rule->param_matcher;
  if (pm->kind == VELK_MATCHER_PREFIX || pm->kind == VELK_MATCHER_REGEX) {
    if (velk_param_count <= 0) return 0;
    // Positive flags restrict the matcher to the first argument.
    const int n = rule->flags > 0 ? 1 : velk_filled_param_slots();
    int passed = -1;
    for (int i = 0; i < n && passed < 0; ++i)
      if (velk_param_matcher_accepts(pm, i) != 0) passed = i;
    if (passed < 0) return 0;
    note_slot(slot, passed);
  }

  // A matcher of no kind accepts without reading its slot.
  for (int i = 0; i < 2; ++i) {
    const velk_param_matcher* m = i == 0 ? &rule->param0_matcher : &rule->param1_matcher;
    if (velk_precheck_param_fop(m, i) == 0) return 0;
    if (m->kind == VELK_MATCHER_PREFIX || m->kind == VELK_MATCHER_REGEX) note_slot(slot, i);
  }
  if (!function_allowed(rule, function_name)) return 0;
  if (!velk_rule_request_cond_holds(rule, function_name)) return 0;
  if (rule->request_cond != 0) note_slot(slot, velk_request_cond_arg);
  if (rule->use_targets != 0) {
    const int target = rule_target_hit(rule);
    if (target < 0) return 0;
    note_slot(slot, target);
  }
  if (rule->flags > 0 && !flags_allow(rule, function_name)) return 0;

  // Marking: the call that completed the chain shows as dangerous in the
  // flow. It stays even when the false-positive check refuses below.
  if ((rule->use_targets != 0 || rule->mark_mode != 0) && flow != empty_flow)
    flow[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(flow[0])));
  if (rule->mark_mode == 1) return 1;

  const velk_fp_set* fp = rule->fp_set.chain_count > 0 ? &rule->fp_set : velk_db_fp_set;
  if (fp == nullptr) return 1;
  return velk_check_fp_inner(flow, static_cast<int>(static_cast<uint32_t>(flow_len)), 0, fp) != 0 ? 0 : 1;
}

}  // namespace

int velk_default_recognizer_rule_match(const velk_rule* rule, char* flow, uint64_t flow_len,
                                       const char* function_name) {
  int slot = -1;
  const int matched = rule_match(rule, flow, flow_len, function_name, &slot);
  // Only a match speaks for its argument: a rule that failed after some of
  // its argument tests passed leaves nothing behind.
  if (matched != 0) velk_match_arg = slot;
  return matched;
}
