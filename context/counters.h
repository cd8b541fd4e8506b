// Counters and statistics: the counter saver (per-id and per-stage timings on
// the monotonic clock) and the plain packet and connection counters.
//
// The interface lies in include/velk/counters.h. This module owns the state
// below; everything starts at zero with the saver off. No locks and no atomic
// operations: the thread that runs the request updates it all.
//
// Each timing table is open addressing over VELK_COUNTER_SLOTS slots keyed by
// id (0 = empty), probed linearly from velk_counter_slot(id) with wrap-around.
// Its list holds pointers to the used slots in first-recorded order. The
// table never fills: recording stops once 1024 ids are listed, so a probe for
// an absent id always meets an empty slot.
#pragma once

#include <cstdint>

#include "include/velk/counters.h"

// The two switches; the saver is active only while both are non-zero.
extern int32_t velk_counter_active[2];

// Rule and stage timings, and their first-recorded order.
extern velk_counter_item velk_counter_table[VELK_COUNTER_SLOTS];
extern velk_counter_item* velk_counter_items[VELK_COUNTER_SLOTS];
extern int32_t velk_counter_items_count;

// The debug twin: same form, its own ids.
extern velk_counter_item velk_dbgcounter_table[VELK_COUNTER_SLOTS];
extern velk_counter_item* velk_dbgcounter_items[VELK_COUNTER_SLOTS];
extern int32_t velk_dbgcounter_items_count;

// Stage totals filled by the lap timers (nanoseconds).
extern uint64_t velk_counter_pd_total;
extern uint64_t velk_counter_script_total;

// [0] packets sent in the current request, [1] since the process started.
extern uint64_t velk_packets_stats[2];
extern uint64_t velk_packets_rinit_cnt;
extern uint64_t velk_connections_total;

// Home slot of an id (0 .. VELK_COUNTER_SLOTS-1).
inline uint32_t velk_counter_slot(uint32_t id) {
  const uint32_t t = ((id >> 16) - 0x5128012Du) ^ id;
  const uint32_t a = t ^ 0x000F0750u;
  const uint32_t c = t ^ 0xFED3AED7u;
  const uint32_t d = (c >> 8) & (c + 0x1FFu) & 0x1FFu;
  return (a + 6u * d) & 0x3FFu;
}

// The clock every timer reads: nanoseconds of the monotonic clock. Tests
// put a clock of their own here to get exact totals.
extern uint64_t (*velk_counter_clock)();

// Timing of consecutive tries: adds now - start to id's total as
// velk_counter_saver_add_rule does and returns now, which is where the next
// try's time starts, so one clock read times each try. Returns start
// without reading the clock when nothing can be recorded (saver off, or
// 1024 ids listed).
uint64_t velk_counter_lap_rule(uint32_t id, uint64_t start);

// True while the saver runs; the one test on the matching path when it is off.
inline bool velk_counter_saver_on() { return velk_counter_active[0] != 0 && velk_counter_active[1] != 0; }
