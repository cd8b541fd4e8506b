// Flat checks: the host-facing operations of flat mode (the call check, the
// request-start scan, the function code) and the enumeration of the hooked
// functions in either database form.
//
// The checks keep no state. Function records are found through the index
// built at load (velk_pd_func_lookup), so a record that does not belong to
// the loaded file is refused before any of its fields is read.
#include <cstring>

#include "containers/containers.h"
#include "context/counters.h"
#include "detection/detection.h"
#include "detection/script_recognizer.h"
#include "flatdb/flatdb.h"
#include "include/velk/flow.h"
#include "include/velk/params.h"
#include "ruledb/ruledb.h"

namespace {

// The shared fill for a flat rule: a rule requiring the danger-mark or
// exclude-list state bit counts as a danger rule (category 2 unless its type
// is 4). The id is widened with its sign, so a negative id lies in no
// category range and is reported unchanged.
void fill_from_flat_rule(velk_check_result* result, const velk_pd_rule* r) {
  const uint64_t required0 = velk_pd_word_at(velk_pd_rule_required(r), 0);
  const auto* name = reinterpret_cast<const char*>(velk_pd_at(r->name));
  velk_result_fill_match(result, static_cast<uint64_t>(static_cast<int64_t>(r->id)), r->type,
                         (required0 & velk_pd_state_danger_or_exclude) != 0, name);
  // A rule that only logs: its id is in the shadow list.
  uint32_t lo = 0, hi = velk_pd_idx.shadow_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    int32_t id = 0;
    std::memcpy(&id, velk_pd_idx.shadow_ids + 4 * mid, 4);
    if (id == r->id) {
      result->spare = VELK_RESULT_SHADOW;
      break;
    }
    if (id < r->id) lo = mid + 1; else hi = mid;
  }
}

// Whether a limit verdict of r is acted on.
bool acts_on_limit(const velk_pd_rule* r) {
  return (velk_pd_word_at(velk_pd_rule_required(r), 0) & velk_pd_state_on_limit_block) != 0;
}

const char* function_name(const velk_pd_function* fn) {
  return reinterpret_cast<const char*>(velk_pd_at(fn->name));
}

void report(velk_func_foreach_cb callback, const velk_pd_function* fn) {
  callback(function_name(fn), nullptr, fn->letter != 0 ? 1 : 0, static_cast<int32_t>(fn->flags & 1u),
           fn);
}

}  // namespace

VELK_API void velk_pd_database_check(velk_check_result* result, const velk_pd_function* function,
                                     char* flow, uint64_t flow_len, int32_t log_flag, int32_t level,
                                     int32_t group) {
  velk_result_clear(result);
  if (velk_pd_map != nullptr && velk_pd_func_lookup(function) != nullptr) {
    uint64_t state0 = 0;
    uint64_t started = 0;
    velk_counter_saver_savetimer(&started);
    const velk_pd_rule* hit = match_rules(function, flow, flow_len, level, group, &state0);
    velk_counter_saver_add_rule(
        static_cast<uint32_t>(VELK_COUNTER_ID_PD_BASE + static_cast<int32_t>(function->letter)),
        started);

    if (hit != nullptr) {
      if ((velk_pd_word_at(velk_pd_rule_required(hit), 0) & VELK_PD_PARAM_CHECK_MASK) != 0)
        velk_queue_buffer_uppercase_last();
      fill_from_flat_rule(result, hit);
      velk_match_arg = velk_pd_last_arg;
      if (velk_pd_last_limited) velk_result_limit_verdict(result, acts_on_limit(hit));
    } else if ((state0 & velk_pd_state_no_clear) != 0) {
      // No clear record fired: the per-script rules have their say.
      const uint64_t before = velk_regex_limit_hits;
      if (const velk_rule* q = velk_script_default_recognizer(function_name(function), flow, flow_len)) {
        velk_result_fill_rule(result, q);
        if (velk_regex_limit_hits != before) velk_result_limit_verdict(result, q->on_limit == 1);
      }
    }
  }
  velk_result_internal_verdict(result);
  velk_result_log_verdict(result, log_flag);
}

VELK_API int32_t velk_pd_database_check_rinit(velk_check_result* result, int32_t level, int32_t group,
                                              const char* flow, uint64_t flow_len) {
  if (velk_pd_map == nullptr) return 0;
  const auto* fn = reinterpret_cast<const velk_pd_function*>(
      velk_pd_at(velk_pd_get_header()->rinit_function));
  if (fn == nullptr) return 1;
  uint64_t started = 0;
  velk_counter_saver_savetimer(&started);
  const velk_pd_rule* hit = match_rules(fn, flow, flow_len, level, group, nullptr);
  velk_counter_saver_add_rule(VELK_COUNTER_ID_PD_RINIT, started);
  if (hit != nullptr) {
    fill_from_flat_rule(result, hit);
    if (velk_pd_last_limited) velk_result_limit_verdict(result, acts_on_limit(hit));
  }
  return 1;
}

VELK_API void velk_pd_database_make_info(const velk_pd_function* function, char* out) {
  const uint64_t flags = function->flags;
  out[0] = static_cast<char>(function->letter);
  out[1] = flags != 0 ? 'd' : '0';
  const int weight = static_cast<int>(flags & 1u) + ((flags & VELK_PD_PARAM_CHECK_MASK) != 0 ? 1 : 0);
  out[2] = static_cast<char>('0' + 16 * weight);
}

VELK_API int32_t velk_pd_database_func_foreach(velk_func_foreach_cb callback) {
  if (velk_pd_map == nullptr) return 0;
  if (callback == nullptr) return 1;
  const velk_pd_header* h = velk_pd_get_header();
  if (const auto* fopen_fn = reinterpret_cast<const velk_pd_function*>(velk_pd_at(h->fopen_function)))
    report(callback, fopen_fn);
  // The function list ends at its first "none" entry (checked at load).
  const unsigned char* list = velk_pd_map + velk_pd_function_list_at;
  for (uint64_t i = 0;; ++i) {
    const auto* fn = reinterpret_cast<const velk_pd_function*>(velk_pd_at(velk_pd_word_at(list, i)));
    if (fn == nullptr) break;
    report(callback, fn);
  }
  return 1;
}

VELK_API int32_t velk_func_foreach(velk_func_foreach_cb callback) {
  if (const int32_t flat = velk_pd_database_func_foreach(callback); flat != 0) return flat;
  velk_global_data* root = velk_root;
  if (root == nullptr || callback == nullptr) return 0;

  map_iter it = map_iter_();
  while (const char* name = velk::map_next(root->functions, &it)) {
    const auto* code = static_cast<const velk_func_code*>(map_value_(&it));
    const int32_t extra = velk::map_find(root->func_extra, name) != nullptr ? 1 : 0;
    callback(name, code, 1, extra, nullptr);
  }
  // Names that carry only the extra mark.
  it = map_iter_();
  while (const char* name = velk::map_next(root->func_extra, &it)) {
    if (velk::map_find(root->functions, name) == nullptr) callback(name, nullptr, 0, 1, nullptr);
  }
  return 0;
}
