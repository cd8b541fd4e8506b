// Script default recognizer: the last resort of a chain check.
//
// When no rule of the chain groups (or of the flat database) matched, the
// rules kept for the current script, then those kept for every script (the
// name "*"), are matched one by one against the call, in chain order; the
// first that matches is the answer. Each rule tried is timed into the
// counter of its id. Reads the current script (context/script.h) and the
// script rules store (ruledb/script_rules.h); keeps no state.
#pragma once

#include <cstdint>

#include "include/velk/records.h"

// The first matching rule of the current script's chain, else of the "*"
// chain, or null. function_name is the hooked function of the check (may be
// null); flow and flow_len are passed on to the rule match unchanged (a
// match may upper-case the flow's first character). With no current script
// pointer set nothing is tried. The rule lives in the script rule cache and
// stays valid until it is reset (velk_free_queue, or an unload).
const velk_rule* velk_script_default_recognizer(const char* function_name, char* flow, uint64_t flow_len);
