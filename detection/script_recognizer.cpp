// Script default recognizer (see script_recognizer.h).
#include "detection/script_recognizer.h"

#include "context/counters.h"
#include "detection/detection.h"
#include "include/velk/counters.h"
#include "include/velk/script.h"
#include "ruledb/script_rules.h"

const velk_rule* velk_script_default_recognizer(const char* function_name, char* flow, uint64_t flow_len) {
  const char* const names[] = {velk_cur_php_fname, "*"};
  for (const char* name : names) {
    const velk_script_rules* e = velk_get_script_rules(name, velk_cur_php_fname_raw);
    if (e == nullptr) continue;
    // One clock read per rule: the end of one rule's time is the start of
    // the next one's (the lookup above is not timed).
    uint64_t started = 0;
    velk_counter_saver_savetimer(&started);
    for (const velk_rule* r = e->first; r != nullptr; r = r->next) {
      const int matched = velk_default_recognizer_rule_match(r, flow, flow_len, function_name);
      started = velk_counter_lap_rule(static_cast<uint32_t>(r->id), started);
      if (matched) return r;
    }
  }
  return nullptr;
}
