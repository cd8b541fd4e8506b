/* velk/counters.h - part of the engine interface; include <velk_engine.h>.
 *
 * Timing counters per rule and per stage (the counter saver), and plain
 * packet and connection counters. All times are nanoseconds of the
 * monotonic clock. No locks: the request thread updates everything.
 *
 * The counter saver is off at start and runs only while both switches set by
 * velk_counter_saver_set_active are non-zero. While it is off, timers and
 * recording return at once without reading the clock, reset does nothing and
 * iteration and indexed reading give NULL; the id counts and the stage totals
 * can still be read. */
#ifndef VELK_COUNTERS_H
#define VELK_COUNTERS_H

#include "export.h"

VELK_EXTERN_C_BEGIN

/* One timing record: id 0 marks an empty slot and is never a valid id. */
typedef struct velk_counter_item {
  uint32_t id;
  uint64_t total; /* accumulated nanoseconds */
} velk_counter_item;
VELK_STATIC_ASSERT(offsetof(velk_counter_item, id) == 0, "velk_counter_item.id");
VELK_STATIC_ASSERT(offsetof(velk_counter_item, total) == 8, "velk_counter_item.total");
VELK_STATIC_ASSERT(sizeof(velk_counter_item) == 16, "velk_counter_item size");

/* Distinct ids kept between two resets, per table. */
#define VELK_COUNTER_SLOTS 1024

/* Ids recorded by the engine besides rule (chain) ids. */
#define VELK_COUNTER_ID_PD_BASE 400  /* + the function's call-code letter: flat scan */
#define VELK_COUNTER_ID_PD_RINIT 301 /* flat request-start scan */

/* Switches. */
VELK_API void velk_counter_saver_set_active(int32_t a, int32_t b);
VELK_API int velk_counter_saver_is_active(void);

/* Timers. savetimer stores the current time in *t only while active (callers
 * set *t to 0 first); savetimer_alltime stores and returns it always.
 * get_differ returns now - start, or 0 when start lies in the future. */
VELK_API void velk_counter_saver_savetimer(uint64_t* t);
VELK_API uint64_t velk_counter_saver_savetimer_alltime(uint64_t* t);
VELK_API uint64_t velk_counter_saver_get_differ(uint64_t start);

/* Lap timers: while active, add now - *t to the flat-scan (pd) or the script
 * stage total and store now in *t for the next lap. */
VELK_API void velk_counter_saver_add_pd(uint64_t* t);
VELK_API void velk_counter_saver_add_script(uint64_t* t);

/* Adds now - start to the total of id (id != 0). Returns 1, also while the
 * saver is off (nothing recorded then); 0 once 1024 distinct ids are recorded,
 * for new and present ids alike (the time is dropped). The debug variant
 * keeps its own table; its third argument is not consulted. */
VELK_API int velk_counter_saver_add_rule(uint32_t id, uint64_t start);
VELK_API int velk_dbgcounter_saver_add_rule(uint32_t id, uint64_t start, int unused);

/* Reading, in the order the ids were first recorded. iterate returns the item
 * at *iterator and advances it, or NULL (iterator unchanged) at the end, while
 * off or for a NULL iterator. index returns the i-th item or NULL. The items
 * point into engine storage and stay valid until the next reset. */
VELK_API velk_counter_item* velk_counter_saver_iterate(int32_t* iterator);
VELK_API velk_counter_item* velk_dbgcounter_saver_iterate(int32_t* iterator);
VELK_API velk_counter_item* velk_counter_saver_index(int32_t i);
VELK_API velk_counter_item* velk_dbgcounter_saver_index(int32_t i);
VELK_API int32_t velk_counter_saver_get_items(void);
VELK_API int32_t velk_dbgcounter_saver_get_items(void);
VELK_API uint64_t velk_counter_saver_global_counter_get(void);       /* script stage total */
VELK_API uint64_t velk_counter_saver_global_counter_in_pd_get(void); /* flat-scan stage total */

/* While active: clears both tables, both lists and both stage totals. */
VELK_API void velk_counter_saver_reset(void);

/* Plain counters, independent of the switches. Counter 0 counts packets sent
 * in the current request (cleared by velk_packets_stats_rinit), counter 1
 * packets sent since the process started; by_id gives 0 for other indexes. */
VELK_API void velk_packets_stats_rinit(void);
VELK_API void velk_packets_stats_new_sent(void);
VELK_API uint64_t velk_packets_stats_get_rinit_cnt(void);
VELK_API uint64_t velk_packets_stats_by_id(int32_t i);
VELK_API void velk_connections_stats_new_conn(void);
VELK_API uint64_t velk_connections_stats_get_total(void);

VELK_EXTERN_C_END

#endif
