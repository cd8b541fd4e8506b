/* velk/containers.h - part of the engine interface; include <velk_engine.h>.
 *
 * The string map and the reverse-ordered string set. Both live either in
 * process heap memory or inside a region (brp_storage.h); the records below
 * are the byte layout of both, so maps and sets written into rule files by
 * their producer are read in place by the engine. Every record may start at
 * any byte of a region: they are packed, and their pointer arrays are arrays
 * of packed one-pointer records, so that member access never assumes
 * alignment.
 *
 * String map
 * ----------
 * A chained hash map from NUL-terminated keys to fixed-size values; key and
 * value are copied into one node allocation per key.
 *
 *   map_core (16 bytes, an empty map is all zero; there is no init call)
 *   OFFSET  SIZE  FIELD
 *        0     8  buckets       array of bucket_count chain heads, or null
 *                               while the map has never held a node
 *        8     4  bucket_count  0 or a power of two
 *       12     4  node_count    number of nodes
 *
 *   map_node (24-byte header, then K key bytes, then V value bytes, where
 *   K = strlen(key) + 1 rounded up to a multiple of 8)
 *   OFFSET  SIZE  FIELD
 *        0     4  hash          key hash (below)
 *        4     4  value_size    V, recorded by this library; see the field
 *        8     8  value         node + 24 + K
 *       16     8  next          next node of the same chain, or null
 *       24     K  key           the key and its NUL; spare bytes unwritten
 *   24 + K     V  value area
 *
 *   Key hash: h = 5381; for each of the first 16 key bytes (fewer when the key
 *   is shorter) h = (h * 33) ^ (byte as int8_t, sign-extended); arithmetic is
 *   unsigned 32-bit. A node lies in bucket hash & (bucket_count - 1).
 *
 * Iteration visits buckets by increasing index and each chain from its head;
 * a chain holds its most recently (re)inserted node first. Growth re-inserts
 * every node in a fixed order, so the iteration order is a function of the
 * sequence of insertions and removals alone; rule files depend on it.
 *
 * Pointers returned by map_get_, map_next_ and map_value_ stay valid until
 * that key is removed or the map is cleared; growth moves no node. A value
 * area starts at 24 + K bytes into its node: 8-byte aligned for heap nodes,
 * but at any byte for nodes inside a region, where values must be read with
 * memcpy.
 *
 * Maps inside a region are read with map_get_, map_iter_, map_next_ and
 * map_value_ only; those need no allocator. The writing calls below work on
 * heap maps (malloc, realloc, free); the rule-file writers build maps inside
 * a region through the engine's internal allocator seam.
 *
 * Reverse-ordered set
 * -------------------
 * A sorted array of strings, each stored with its bytes reversed, searched by
 * binary search for an item equal to a query or that the query ends with.
 *
 *   velk_rev_ordered_set (24 bytes)
 *   OFFSET  SIZE  FIELD
 *        0     8  items     array of capacity item pointers, count in use
 *        8     4  count
 *       12     4  capacity  fixed when the set is made
 *       16     8  region    region holding the array and the items, or null
 *                           for the process heap
 *
 * Items are distinct and sorted ascending by their stored (reversed) bytes
 * compared as int8_t, a proper prefix first: bytes 0x80 and above sort before
 * ASCII. An index names an item in sort order; users keep data parallel to
 * the items by index once the set is complete. */
#ifndef VELK_CONTAINERS_H
#define VELK_CONTAINERS_H

#include "export.h"

VELK_EXTERN_C_BEGIN

/* ---- String map records ------------------------------------------------- */

typedef struct VELK_PACKED map_node {
  uint32_t hash;
  /* Size of the value area. The nodes this library creates record it so that
   * a later, larger value is never copied past the node; other producers of
   * rule files may leave it unwritten, and readers never consult it. */
  uint32_t value_size;
  void *value;
  struct map_node *next;
  /* key area, then value area */
} map_node;

/* One slot of a bucket array: the head of that bucket's chain. */
typedef struct VELK_PACKED map_bucket {
  map_node *head;
} map_bucket;

typedef struct VELK_PACKED map_core {
  map_bucket *buckets;
  uint32_t bucket_count;
  uint32_t node_count;
} map_core;

/* Iteration state; not part of any file. A fresh one (map_iter_) has
 * bucket_index 0xFFFFFFFF, one before bucket 0, and no node. */
typedef struct map_iter {
  uint32_t bucket_index;
  map_node *node;
} map_iter;

/* Offset of a node's key area. */
#define MAP_NODE_KEY_OFFSET 24

VELK_STATIC_ASSERT(offsetof(map_node, hash) == 0, "map_node.hash");
VELK_STATIC_ASSERT(offsetof(map_node, value_size) == 4, "map_node.value_size");
VELK_STATIC_ASSERT(offsetof(map_node, value) == 8, "map_node.value");
VELK_STATIC_ASSERT(offsetof(map_node, next) == 16, "map_node.next");
VELK_STATIC_ASSERT(sizeof(map_node) == MAP_NODE_KEY_OFFSET, "map_node size");
VELK_STATIC_ASSERT(offsetof(map_bucket, head) == 0, "map_bucket.head");
VELK_STATIC_ASSERT(sizeof(map_bucket) == 8, "map_bucket size");
VELK_STATIC_ASSERT(offsetof(map_core, buckets) == 0, "map_core.buckets");
VELK_STATIC_ASSERT(offsetof(map_core, bucket_count) == 8, "map_core.bucket_count");
VELK_STATIC_ASSERT(offsetof(map_core, node_count) == 12, "map_core.node_count");
VELK_STATIC_ASSERT(sizeof(map_core) == 16, "map_core size");

/* ---- Typed map ---------------------------------------------------------- */

/* A typed map for values of type T: the core, then `found`, where typed
 * lookups and iterations store the value pointer they yield, then `staged`,
 * where a typed insertion puts the value before the core copies it from
 * there. 24 + sizeof(T) bytes; a pointer-valued map is 32 bytes, the form the
 * rule database's records embed. Declare one with
 *     typedef VELK_MAP_T(struct my_entry *) my_entry_map;
 *     VELK_MAP_ASSERT_LAYOUT(my_entry_map, struct my_entry *);
 * Clearing a heap typed map is map_deinit_ on its core, then zero-filling the
 * whole record. */
#define VELK_MAP_T(T)   \
  struct VELK_PACKED {  \
    map_core core;      \
    T *found;           \
    T staged;           \
  }

#define VELK_MAP_ASSERT_LAYOUT(type, T)                                         \
  VELK_STATIC_ASSERT(offsetof(type, core) == 0, #type ".core");                 \
  VELK_STATIC_ASSERT(offsetof(type, found) == 16, #type ".found");              \
  VELK_STATIC_ASSERT(offsetof(type, staged) == 24, #type ".staged");            \
  VELK_STATIC_ASSERT(sizeof(type) == 24 + sizeof(T), #type " size")

/* Pointer-valued maps: the 32-byte form. */
typedef VELK_MAP_T(void *) velk_map_ptr;
typedef VELK_MAP_T(char *) velk_map_str;
/* Counter maps (map_increment_int_): 28 bytes. */
typedef VELK_MAP_T(int32_t) velk_map_i32;

VELK_MAP_ASSERT_LAYOUT(velk_map_ptr, void *);
VELK_MAP_ASSERT_LAYOUT(velk_map_str, char *);
VELK_MAP_ASSERT_LAYOUT(velk_map_i32, int32_t);
VELK_STATIC_ASSERT(sizeof(velk_map_ptr) == 32, "pointer-valued typed map");

/* ---- String map core ---------------------------------------------------- */

/* Pointer to the key's value bytes, or null when the key is absent. */
VELK_API void *map_get_(const map_core *m, const char *key);

/* Replaces the value of an existing key in place (value_size bytes copied
 * from value) or adds a node, growing the bucket array to twice its size (1
 * at first) when the node count would exceed it. Returns 0, or -1 when memory
 * ran out or value_size is negative; the map is then as it was. A value
 * larger than the key's value area replaces the node with one of the new
 * size at the same chain position (old value pointers become invalid). */
VELK_API int map_set_(map_core *m, const char *key, const void *value, int value_size);

/* Adds 1 (wrapping) to the int32 at the start of an existing key's value, or
 * adds the key with the value int32 1 (value_size bytes; bytes past the
 * integer are zero). Returns 0, or -1 when memory ran out, value_size is
 * negative, or the existing value area holds fewer than 4 bytes; the map is
 * then as it was. */
VELK_API int map_increment_int_(map_core *m, const char *key, int value_size);

/* Removes the key's node; an absent key changes nothing. Buckets never
 * shrink. */
VELK_API void map_remove_(map_core *m, const char *key);

/* A fresh iterator. */
VELK_API map_iter map_iter_(void);

/* The next key (inside its node), or null when the iteration is over; calls
 * after the end keep returning null. Removing the current node invalidates
 * the iterator. */
VELK_API const char *map_next_(const map_core *m, map_iter *iter);

/* The current node's value bytes, or null before the first and after the
 * last key. */
VELK_API void *map_value_(const map_iter *iter);

/* Frees every node and the bucket array, then zero-fills the core. */
VELK_API void map_deinit_(map_core *m);

/* ---- Reverse-ordered set ------------------------------------------------ */

/* One slot of the item array. */
typedef struct VELK_PACKED velk_rev_ordered_slot {
  char *item;
} velk_rev_ordered_slot;

typedef struct VELK_PACKED velk_rev_ordered_set {
  velk_rev_ordered_slot *items;
  uint32_t count;
  uint32_t capacity;
  void *region;
} velk_rev_ordered_set;

VELK_STATIC_ASSERT(sizeof(velk_rev_ordered_slot) == 8, "velk_rev_ordered_slot size");
VELK_STATIC_ASSERT(offsetof(velk_rev_ordered_set, items) == 0, "velk_rev_ordered_set.items");
VELK_STATIC_ASSERT(offsetof(velk_rev_ordered_set, count) == 8, "velk_rev_ordered_set.count");
VELK_STATIC_ASSERT(offsetof(velk_rev_ordered_set, capacity) == 12,
                   "velk_rev_ordered_set.capacity");
VELK_STATIC_ASSERT(offsetof(velk_rev_ordered_set, region) == 16, "velk_rev_ordered_set.region");
VELK_STATIC_ASSERT(sizeof(velk_rev_ordered_set) == 24, "velk_rev_ordered_set size");

/* Makes an empty set with room for `capacity` items, allocated from `region`
 * (brp_malloc) or, when it is null, from the heap. Returns 0, or -1 when the
 * item array could not be allocated: the set is then empty with capacity 0,
 * and every insertion refuses. */
VELK_API int velk_initialize_rev_ordered_set(velk_rev_ordered_set *set, uint32_t capacity,
                                             void *region);

/* Releases every item and the item array (count ends at 0; items, capacity
 * and region keep their values). Never call it on a set of a restored rule
 * region: such a region is released as a whole. */
VELK_API void velk_deallocated_rev_ordered_set(velk_rev_ordered_set *set);

/* Index of the item equal to the `len` bytes at s, or -1. */
VELK_API int velk_rev_ordered_find(const velk_rev_ordered_set *set, const char *s, uint32_t len);

/* Index of the string's item, already present or newly inserted (later
 * items move up by one), or -1 when the set is full or the item could not be
 * allocated; the set is then unchanged. */
VELK_API int velk_rev_ordered_set_insert(velk_rev_ordered_set *set, const char *s, uint32_t len);

/* Index of an item that the `len` bytes at s end with, or -1. The binary
 * search steers by the full comparison and returns the first matching item
 * it probes: not necessarily the longest or the shortest, and a matching
 * item can be missed when non-matching items lie between it and the query in
 * sort order (rule files are built against exactly this behaviour). An empty
 * item matches any query it is compared with. */
VELK_API int velk_rev_ordered_find_partial(const velk_rev_ordered_set *set, const char *s,
                                           uint32_t len);

VELK_EXTERN_C_END

#endif
