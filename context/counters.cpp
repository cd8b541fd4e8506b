// Counter saver and plain counters.

#include "context/counters.h"

#include <cstring>
#include <ctime>

// Sums elapsed nanoseconds per id and per stage, and keeps plain packet and connection counts
// beside them. A caller stores a start time first, then hands it to an add or lap call, which adds
// the time passed since. The add calls share one hash-table routine that takes the table, list and
// count to work on, so the rule and debug sets stay separate. Recording, item lookup and reset
// need both switches on; the packet and connection counts do not.
int32_t velk_counter_active[2] = {0, 0};

velk_counter_item velk_counter_table[VELK_COUNTER_SLOTS];
velk_counter_item* velk_counter_items[VELK_COUNTER_SLOTS];
int32_t velk_counter_items_count = 0;

velk_counter_item velk_dbgcounter_table[VELK_COUNTER_SLOTS];
velk_counter_item* velk_dbgcounter_items[VELK_COUNTER_SLOTS];
int32_t velk_dbgcounter_items_count = 0;

uint64_t velk_counter_pd_total = 0;
uint64_t velk_counter_script_total = 0;

uint64_t velk_packets_stats[2] = {0, 0};
uint64_t velk_packets_rinit_cnt = 0;
uint64_t velk_connections_total = 0;

namespace {

uint64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widening the seconds first keeps the product in 64 bits: 2 s and 5 ns give 2000000005.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

uint64_t (*velk_counter_clock)() = monotonic_ns;

namespace {

inline uint64_t now_ns() { return velk_counter_clock(); }

// Adds now - start under id in one table and its list; *now (may be null)
// receives the time read.
int add_to(velk_counter_item* table, velk_counter_item** items, int32_t* count, uint32_t id, uint64_t start,
           uint64_t* now_out = nullptr) {
  if (!velk_counter_saver_on()) return 1;
  // Tested before the probe, so a full list also stops additions to ids it already holds. Only
  // this case returns 0; a switched-off saver returns 1.
  if (*count >= VELK_COUNTER_SLOTS) return 0;
  const uint64_t now = now_ns();
  if (now_out != nullptr) *now_out = now;
  // Fewer than VELK_COUNTER_SLOTS ids are present, so the probe meets the id
  // or an empty slot before it comes round.
  uint32_t s = velk_counter_slot(id);
  while (table[s].id != id && table[s].id != 0) s = (s + 1) & (VELK_COUNTER_SLOTS - 1);
  velk_counter_item* item = &table[s];
  // A free slot ended the probe: a new non-zero id claims it and joins the list, whose order the
  // iterators follow.
  if (item->id == 0) {
    item->id = id;
    items[(*count)++] = item;
  }
  // The subtraction is unsigned, so start must not be later than now. With total 50, start 100 and
  // now 130, the total becomes 80.
  item->total += now - start;
  return 1;
}

velk_counter_item* index_of(velk_counter_item* const* items, int32_t count, int32_t i) {
  if (!velk_counter_saver_on() || i < 0 || i >= count) return nullptr;
  return items[i];
}

velk_counter_item* iterate(velk_counter_item* const* items, int32_t count, int32_t* it) {
  if (it == nullptr) return nullptr;
  velk_counter_item* item = index_of(items, count, *it);
  // The position moves only on a hit. At the end it stays equal to the count, so a later call
  // picks up an id listed since.
  if (item != nullptr) ++*it;
  return item;
}

void lap(uint64_t* total, uint64_t* t) {
  if (!velk_counter_saver_on()) return;
  // One reading both ends this stage and starts the next, so no time falls between laps: *t = 100
  // and now = 130 add 30 and leave *t at 130.
  const uint64_t now = now_ns();
  *total += now - *t;
  *t = now;
}

}  // namespace

uint64_t velk_counter_lap_rule(uint32_t id, uint64_t start) {
  // Preset because add_to leaves it untouched when it returns early.
  uint64_t now = start;
  add_to(velk_counter_table, velk_counter_items, &velk_counter_items_count, id, start, &now);
  return now;
}

extern "C" {

VELK_API void velk_counter_saver_set_active(int32_t a, int32_t b) {
  // Switching off clears nothing; totals gathered so far reappear when both switches are on again.
  velk_counter_active[0] = a;
  velk_counter_active[1] = b;
}

VELK_API int velk_counter_saver_is_active(void) { return velk_counter_saver_on() ? 1 : 0; }

VELK_API void velk_counter_saver_savetimer(uint64_t* t) {
  // While the saver is off *t keeps its old value, so the caller must initialise it before reading
  // it.
  if (velk_counter_saver_on()) *t = now_ns();
}

VELK_API uint64_t velk_counter_saver_savetimer_alltime(uint64_t* t) {
  *t = now_ns();
  return *t;
}

VELK_API uint64_t velk_counter_saver_get_differ(uint64_t start) {
  const uint64_t now = now_ns();
  // Clamped, since a start of 500 against a clock at 400 would otherwise wrap to a huge number.
  return start > now ? 0 : now - start;
}

VELK_API void velk_counter_saver_add_pd(uint64_t* t) { lap(&velk_counter_pd_total, t); }
VELK_API void velk_counter_saver_add_script(uint64_t* t) { lap(&velk_counter_script_total, t); }

VELK_API int velk_counter_saver_add_rule(uint32_t id, uint64_t start) {
  return add_to(velk_counter_table, velk_counter_items, &velk_counter_items_count, id, start);
}

VELK_API int velk_dbgcounter_saver_add_rule(uint32_t id, uint64_t start, int unused) {
  (void)unused;
  return add_to(velk_dbgcounter_table, velk_dbgcounter_items, &velk_dbgcounter_items_count, id, start);
}

VELK_API velk_counter_item* velk_counter_saver_iterate(int32_t* iterator) {
  return iterate(velk_counter_items, velk_counter_items_count, iterator);
}
VELK_API velk_counter_item* velk_dbgcounter_saver_iterate(int32_t* iterator) {
  return iterate(velk_dbgcounter_items, velk_dbgcounter_items_count, iterator);
}
VELK_API velk_counter_item* velk_counter_saver_index(int32_t i) {
  return index_of(velk_counter_items, velk_counter_items_count, i);
}
VELK_API velk_counter_item* velk_dbgcounter_saver_index(int32_t i) {
  return index_of(velk_dbgcounter_items, velk_dbgcounter_items_count, i);
}
// Not gated by the switches: with the saver off this can be non-zero while the index call returns
// null.
VELK_API int32_t velk_counter_saver_get_items(void) { return velk_counter_items_count; }
VELK_API int32_t velk_dbgcounter_saver_get_items(void) { return velk_dbgcounter_items_count; }
VELK_API uint64_t velk_counter_saver_global_counter_get(void) { return velk_counter_script_total; }
VELK_API uint64_t velk_counter_saver_global_counter_in_pd_get(void) { return velk_counter_pd_total; }

VELK_API void velk_counter_saver_reset(void) {
  if (!velk_counter_saver_on()) return;
  velk_counter_pd_total = 0;
  velk_counter_script_total = 0;
  // Table, list and count are cleared together because the list points into the table. Item
  // pointers handed out earlier stay valid but now read zero.
  std::memset(velk_counter_table, 0, sizeof velk_counter_table);
  std::memset(velk_counter_items, 0, sizeof velk_counter_items);
  velk_counter_items_count = 0;
  std::memset(velk_dbgcounter_table, 0, sizeof velk_dbgcounter_table);
  std::memset(velk_dbgcounter_items, 0, sizeof velk_dbgcounter_items);
  velk_dbgcounter_items_count = 0;
}

VELK_API void velk_packets_stats_rinit(void) {
  ++velk_packets_rinit_cnt;
  // Only the per-request count restarts: 3 sends, this call and 2 more sends leave 2 in [0] and 5
  // in [1].
  velk_packets_stats[0] = 0;
}
VELK_API void velk_packets_stats_new_sent(void) {
  ++velk_packets_stats[0];
  ++velk_packets_stats[1];
}
VELK_API uint64_t velk_packets_stats_get_rinit_cnt(void) { return velk_packets_rinit_cnt; }
VELK_API uint64_t velk_packets_stats_by_id(int32_t i) { return i == 0 || i == 1 ? velk_packets_stats[i] : 0; }
VELK_API void velk_connections_stats_new_conn(void) { ++velk_connections_total; }
VELK_API uint64_t velk_connections_stats_get_total(void) { return velk_connections_total; }

}  // extern "C"
