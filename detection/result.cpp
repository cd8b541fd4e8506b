// The check result: clearing, the matched-rule fill, the internal and log
// verdicts every check applies at its end, and the host's action filter.
#include <cstring>

#include "detection/detection.h"
#include "context/log.h"

// Builds a result record in stages: clearing zeroes it, a match fills it, and verdicts may then
// relabel its recognizer. That recognizer, with the shadow bit in spare, decides whether the
// host's action survives or becomes 0. The matched argument slot travels separately, in a global
// reset by the clear.
const char velk_msg_common_recognizer[] = "Common recognizer";
const char velk_msg_internal_recognizer[] = "Internal recognizer";
const char velk_msg_log_recognizer[] = "Log recognizer";

int32_t velk_match_arg = -1;

void velk_result_clear(velk_check_result* r) {
  std::memset(r, 0, sizeof *r);
  velk_match_arg = -1;
}

int32_t velk_last_match_arg(void) { return velk_match_arg; }

void velk_result_fill_match(velk_check_result* r, uint64_t id, int32_t type, bool danger_rule,
                            const char* name) {
  // Category is left alone when neither test holds, so it relies on an earlier clear.
  if (type == 1 || (id >= uint64_t{velk_category1_id_min} && id <= uint64_t{velk_category1_id_max})) r->category = 1;
  // A danger-mark-or-exclude rule reports category 2 unless its type keeps
  // it from doing so; this overrides category 1.
  if (type != 4 && danger_rule) r->category = 2;
  // Keeps the low 32 bits: id 0x100000005 becomes 5, though the range test above saw all 64.
  r->chain_id = static_cast<int32_t>(static_cast<uint32_t>(id));
  r->result = 1;
  r->recognizer = VELK_RECOGNIZER_COMMON;
  r->rule_name = name;
  r->message = velk_msg_common_recognizer;
}

void velk_result_limit_verdict(velk_check_result* r, bool acted_on) {
  r->limited = 1;
  // Without this return the internal label would make velk_result_action drop the action.
  if (acted_on) return;
  r->recognizer = VELK_RECOGNIZER_INTERNAL;
  r->message = velk_msg_internal_recognizer;
}

void velk_result_internal_verdict(velk_check_result* r) {
  // The id test applies even when result is 0.
  if (r->chain_id >= velk_internal_chain_id_min ||
      (r->result == 1 && velk_rce_logger_mode == 1)) {
    r->recognizer = VELK_RECOGNIZER_INTERNAL;
    r->message = velk_msg_internal_recognizer;
  }
}

void velk_result_log_verdict(velk_check_result* r, int log_flag) {
  if (log_flag == 0) return;
  // An existing match keeps its recognizer and chain id.
  if (r->result == 0) {
    r->result = 1;
    r->recognizer = VELK_RECOGNIZER_LOG;
    r->chain_id = 0;
    r->message = velk_msg_log_recognizer;
  }
  // Also drops the shadow bit, so it no longer suppresses the action.
  r->spare = 0;
}

uint32_t velk_result_action(const velk_check_result* result, uint32_t action) {
  if (result != nullptr && result->recognizer == VELK_RECOGNIZER_INTERNAL) return 0;
  if (result != nullptr && (result->spare & VELK_RESULT_SHADOW) != 0) return 0;
  return action;
}
