// Chain checks over the region-dump database: the check made on every hooked
// call (velk_check_chain) and the rule walk of the one made at request start
// (velk_region_rinit_match; the entry point, which asks the flat database
// first, is velk_check_chain_rinit in entry/).
//
// Both walk the root's chain groups in list order and the rules of each
// walked group in reference order; the first rule that matches ends the
// walk. A rule referenced from several walked groups is tried once per
// reference: the walk keeps no memory of what it tried, so a check costs no
// more than its own loop and allocates nothing. Every rule tried is timed
// under its id, with one clock read per try: the end of one try is the
// start of the next (velk_counter_lap_rule), so the few instructions of the
// filters between two tries count towards the later one. A rule skipped by
// the filters costs one comparison and gets no timing record.
//
// The lists are read as the loaded database holds them (see ruledb/loader.h
// for what is validated at load).
#include "context/counters.h"
#include "detection/detection.h"
#include "detection/script_recognizer.h"
#include "include/velk/counters.h"
#include "ruledb/ruledb.h"

namespace {

// A group takes part when it is marked always, or when the check asks for a
// particular group (a positive id: the group ids are unsigned, so a negative
// id names none) and this is it.
inline bool group_selected(const velk_chain_group* g, int32_t group_id) {
  if (g->always != 0) return true;
  return group_id > 0 && g->id == static_cast<uint32_t>(group_id);
}

// Request-start rules carry flags value 8, whatever the sign of flags.
inline bool is_request_start(const velk_rule* r) {
  return (static_cast<uint32_t>(r->flags) & VELK_RULE_FLAG_REQUEST_START) != 0;
}

// Each rule tried reads four cache lines of its record (id and flow
// pattern, level, flags, flow mode), scattered over the region; with many
// rules they come from far caches. The next rule's lines are requested
// while this rule's expression runs.
inline void prefetch_next(const velk_rule_ref* ref) {
  const velk_rule_ref* next = ref->next;
  if (next == nullptr) return;
  const velk_rule* r = next->rule;
  if (r == nullptr) return;
  const char* p = reinterpret_cast<const char*>(r);
  __builtin_prefetch(p);
  __builtin_prefetch(p + offsetof(velk_rule, level));
  __builtin_prefetch(p + offsetof(velk_rule, flags));
  __builtin_prefetch(p + offsetof(velk_rule, flow_match));
}

// Walks the selected groups and returns the first rule of the filtered
// references that try() accepts, timing each try under the rule's id.
// Filters: the rule's level is not below min_level, and it is (rinit) or is
// not (the call check) a request-start rule.
template <bool kRequestStart, class Try>
inline const velk_rule* walk_groups(int32_t min_level, int32_t group_id, Try&& try_rule) {
  if (velk_root == nullptr) return nullptr;
  bool timing = false;  // the clock was read for the first try
  uint64_t started = 0;
  for (const velk_chain_group* g = velk_root->groups; g != nullptr; g = g->next) {
    if (!group_selected(g, group_id)) continue;
    for (const velk_rule_ref* ref = g->refs; ref != nullptr; ref = ref->next) {
      const velk_rule* r = ref->rule;
      if (r == nullptr) continue;
      prefetch_next(ref);
      if (min_level > r->level || is_request_start(r) != kRequestStart) continue;
      // With the saver off the timers do nothing: skip the calls.
      if (!velk_counter_saver_on()) {
        if (try_rule(r)) return r;
        continue;
      }
      if (!timing) {
        velk_counter_saver_savetimer(&started);
        timing = true;
      }
      const bool matched = try_rule(r);
      started = velk_counter_lap_rule(static_cast<uint32_t>(r->id), started);
      if (matched) return r;
    }
  }
  return nullptr;
}

// A request-start rule's verdict on name: its script test passes, its
// request condition (the request's facts) holds, name is
// not a target of the database, and (unless mark_mode 1 waives it) the empty
// flow is not a false positive under the rule's own set when it has one,
// else under the global set.
bool request_start_rule_matches(const velk_rule* r, const char* name) {
  if (velk_precheck_script_ext(r) == 0) return false;
  if (!velk_rule_request_cond_holds(r, nullptr)) return false;
  if (velk_target_detection_by_map_reverse(name, velk_db_targets) != 0) return false;
  if (r->mark_mode == 1) return true;
  const velk_fp_set* set = r->fp_set.chain_count > 0 ? &r->fp_set : velk_db_fp_set;
  if (set == nullptr) return true;
  return velk_check_fp_inner("", 0, 0, set) == 0;
}

}  // namespace

VELK_API void velk_check_chain(void* /*reserved*/, velk_check_result* result, int32_t log_flag,
                               const char* function_name, char* flow, uint64_t flow_len,
                               int32_t min_level, int32_t group_id) {
  velk_result_clear(result);
  // Whether the rule that matched needed an expression that hit its limit:
  // the walk stops at the first match, so the last try tells.
  bool limited = false;
  const velk_rule* hit = walk_groups<false>(min_level, group_id, [&](const velk_rule* r) {
    const uint64_t before = velk_regex_limit_hits;
    const bool matched = velk_default_recognizer_rule_match(r, flow, flow_len, function_name) != 0;
    limited = matched && velk_regex_limit_hits != before;
    return matched;
  });
  if (hit == nullptr) {
    const uint64_t before = velk_regex_limit_hits;
    hit = velk_script_default_recognizer(function_name, flow, flow_len);
    limited = hit != nullptr && velk_regex_limit_hits != before;
  }
  if (hit != nullptr) {
    velk_result_fill_rule(result, hit);
    if (limited) velk_result_limit_verdict(result, hit->on_limit == 1);
  }
  velk_result_internal_verdict(result);
  velk_result_log_verdict(result, log_flag);
}

const velk_rule* velk_region_rinit_match(int32_t min_level, int32_t group_id, const char* name) {
  return walk_groups<true>(min_level, group_id, [&](const velk_rule* r) {
    return request_start_rule_matches(r, name);
  });
}
