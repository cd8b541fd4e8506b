// Host-facing checks that choose between the two database forms.
#include "entry/entry.h"

#include "detection/detection.h"
#include "flatdb/flatdb.h"
#include "include/velk/entry.h"
#include "include/velk/flatdb.h"
#include "ruledb/ruledb.h"

VELK_API void velk_check_chain_rinit(velk_check_result* result, int32_t log_flag, int32_t min_level,
                                     int32_t group_id, const char* name) {
  velk_result_clear(result);
  // In flat mode the flat database answers the request-start question (and
  // fills the result on a match); the dump groups are not walked.
  if (velk_pd_database_check_rinit(result, min_level, group_id, "", 0) == 0) {
    if (const velk_rule* hit = velk_region_rinit_match(min_level, group_id, name))
      velk_result_fill_rule(result, hit);
  }
  velk_result_internal_verdict(result);
  velk_result_log_verdict(result, log_flag);
}

VELK_API int64_t velk_get_current_db_sig(void) {
  if (velk_pd_map != nullptr) return velk_pd_get_header()->signature;
  if (velk_root != nullptr) return velk_root->signature;
  return 0;
}
