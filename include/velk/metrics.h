/* velk/metrics.h - part of the engine interface; include <velk_engine.h>.
 *
 * The verdict counter file: one per PHP-FPM pool (velk.metrics_file), mapped
 * shared by every worker of the pool, which add to it with atomic
 * operations; `velk_rules metrics` reads these files and writes them as
 * Prometheus text for node_exporter's textfile collector.
 *
 *   OFFSET SIZE DESCRIPTION
 *        0    8 magic "VELKMET1"
 *        8    4 version, 1
 *       12    4 slot_count, the number of slots that follow the header
 *       16    8 created, Unix time the file was laid out
 *       24   40 reserved, zero
 *       64   16 slot[0] .. slot[slot_count - 1]
 *
 * A slot is free while its key is 0. A worker claims one for a (rule,
 * action) pair with a compare-and-swap of the key, then only ever adds to
 * its count; so a reader sees every key once and counts that only grow.
 * When every slot is taken, the last one counts for all further pairs
 * (key VELK_METRICS_KEY_OVERFLOW). */
#ifndef VELK_METRICS_H
#define VELK_METRICS_H

#include "export.h"

VELK_EXTERN_C_BEGIN

#define VELK_METRICS_MAGIC "VELKMET1"
#define VELK_METRICS_VERSION 1u
#define VELK_METRICS_SLOTS 1024u

/* Actions counted per rule. */
#define VELK_METRICS_RECORDED 1u
#define VELK_METRICS_LOGGED 2u
#define VELK_METRICS_BLOCKED 3u
#define VELK_METRICS_LINES_DROPPED 4u /* verdict lines the rate limit dropped */

typedef struct VELK_PACKED velk_metrics_header {
  char magic[8];
  uint32_t version;
  uint32_t slot_count;
  uint64_t created;
  uint8_t reserved[40];
} velk_metrics_header;

VELK_STATIC_ASSERT(offsetof(velk_metrics_header, magic) == 0, "velk_metrics_header.magic");
VELK_STATIC_ASSERT(offsetof(velk_metrics_header, version) == 8, "velk_metrics_header.version");
VELK_STATIC_ASSERT(offsetof(velk_metrics_header, slot_count) == 12,
                   "velk_metrics_header.slot_count");
VELK_STATIC_ASSERT(offsetof(velk_metrics_header, created) == 16, "velk_metrics_header.created");
VELK_STATIC_ASSERT(offsetof(velk_metrics_header, reserved) == 24, "velk_metrics_header.reserved");
VELK_STATIC_ASSERT(sizeof(velk_metrics_header) == 64, "velk_metrics_header size");

/* Slots lie at 64 + 16 i in a page-aligned mapping, so key and count are
 * naturally aligned for the atomic operations (not packed on purpose). */
typedef struct velk_metrics_slot {
  uint64_t key;   /* velk_metrics_key(rule, action), 0 = free */
  uint64_t count;
} velk_metrics_slot;

VELK_STATIC_ASSERT(offsetof(velk_metrics_slot, key) == 0, "velk_metrics_slot.key");
VELK_STATIC_ASSERT(offsetof(velk_metrics_slot, count) == 8, "velk_metrics_slot.count");
VELK_STATIC_ASSERT(sizeof(velk_metrics_slot) == 16, "velk_metrics_slot size");

/* Key of a (rule id, action) pair; never 0. */
#define VELK_METRICS_KEY(rule, action) \
  ((1ull << 63) | ((uint64_t)(uint32_t)(rule) << 8) | (uint64_t)((action) & 0xFFu))
#define VELK_METRICS_KEY_OVERFLOW (~0ull)
#define VELK_METRICS_KEY_RULE(key) ((int32_t)(uint32_t)(((key) >> 8) & 0xFFFFFFFFull))
#define VELK_METRICS_KEY_ACTION(key) ((uint32_t)((key) & 0xFFu))

/* Size of a counter file of slot_count slots. */
#define VELK_METRICS_FILE_SIZE(slot_count) \
  (sizeof(velk_metrics_header) + (size_t)(slot_count) * sizeof(velk_metrics_slot))

VELK_EXTERN_C_END

#endif
