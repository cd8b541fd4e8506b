// Reverse-ordered string set: a sorted array of byte-reversed strings.
//
// Storing each string reversed turns "does the query end with this item"
// into a prefix test that the sort order supports, so a suffix lookup costs
// one binary search. The sets of the rule files are built against the exact
// probing of these searches; both keep it.

#include <cstdlib>
#include <cstring>

#include "containers/containers.h"
#include "include/brp_storage.h"

namespace {

// ---- Memory -----------------------------------------------------------------

void* set_alloc(void* region, uint64_t size) {
  return region != nullptr ? brp_malloc(region, size) : std::malloc(size);
}

void set_free(void* region, void* p) {
  if (region != nullptr)
    brp_free(region, p);
  else
    std::free(p);
}

// ---- Comparisons --------------------------------------------------------------
//
// Both compare an item I with a query Q of n bytes read backwards: step k
// takes the item's byte k and the query's byte n - 1 - k, both as int8_t.
// They return < 0 when the item sorts before the query, > 0 after it, and 0
// for equal (exact) or matching (suffix).

int compare_exact(const char* item, const char* q, uint32_t n) {
  for (uint32_t k = 0;; k++) {
    const bool item_ended = item[k] == '\0';
    const bool query_ended = k == n;
    if (item_ended) return query_ended ? 0 : -1;
    if (query_ended) return 1;
    const auto i = static_cast<int8_t>(item[k]);
    const auto b = static_cast<int8_t>(q[n - 1 - k]);
    if (i != b) return i < b ? -1 : 1;
  }
}

// An item that ends before the comparison decides is a suffix of the query:
// the bytes read so far backwards are the whole item.
int compare_suffix(const char* item, const char* q, uint32_t n) {
  if (item[0] == '\0') return 0;
  if (n == 0) return 1;
  for (uint32_t k = 0;; k++) {
    if (item[k] == '\0') return 0;
    if (k == n) return 1;
    const auto i = static_cast<int8_t>(item[k]);
    const auto b = static_cast<int8_t>(q[n - 1 - k]);
    if (i != b) return i < b ? -1 : 1;
  }
}

// Binary search steered by cmp; true with *at = the probe that compared 0,
// else false with *at = the insertion point. Returns the first hit among the
// probes, which for the suffix comparison need not be the only match, nor
// find a match that lies beyond non-matching items.
template <class Compare>
bool search(const velk_rev_ordered_set* set, const char* q, uint32_t n, Compare cmp, uint32_t* at) {
  uint32_t lo = 0;
  uint32_t hi = set->count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;  // (lo + hi) / 2 without the overflow
    const int c = cmp(set->items[mid].item, q, n);
    if (c < 0) {
      lo = mid + 1;
    } else if (c > 0) {
      hi = mid;
    } else {
      *at = mid;
      return true;
    }
  }
  *at = lo;
  return false;
}

}  // namespace

int velk_initialize_rev_ordered_set(velk_rev_ordered_set* set, uint32_t capacity, void* region) {
  // 64-bit product: a 32-bit one would wrap for capacities of 2^29 and more
  // and leave an array smaller than the capacity it claims.
  const uint64_t bytes = uint64_t{capacity} * sizeof(velk_rev_ordered_slot);
  void* items = set_alloc(region, bytes);
  set->region = region;
  set->count = 0;
  if (items == nullptr && capacity != 0) {
    set->items = nullptr;
    set->capacity = 0;
    return -1;
  }
  if (items != nullptr) std::memset(items, 0, bytes);
  set->items = static_cast<velk_rev_ordered_slot*>(items);
  set->capacity = capacity;
  return 0;
}

void velk_deallocated_rev_ordered_set(velk_rev_ordered_set* set) {
  while (set->count != 0) {
    set_free(set->region, set->items[set->count - 1].item);
    set->count--;
  }
  if (set->items != nullptr) set_free(set->region, set->items);
}

int velk_rev_ordered_find(const velk_rev_ordered_set* set, const char* s, uint32_t len) {
  uint32_t at = 0;
  return search(set, s, len, compare_exact, &at) ? static_cast<int>(at) : -1;
}

int velk_rev_ordered_set_insert(velk_rev_ordered_set* set, const char* s, uint32_t len) {
  uint32_t at = 0;
  if (search(set, s, len, compare_exact, &at)) return static_cast<int>(at);
  if (set->count >= set->capacity) return -1;
  // The item is allocated before any slot moves, so a failure leaves the
  // set exactly as it was.
  char* item = static_cast<char*>(set_alloc(set->region, uint64_t{len} + 1));
  if (item == nullptr) return -1;
  for (uint32_t k = 0; k < len; k++) item[k] = s[len - 1 - k];
  item[len] = '\0';
  std::memmove(static_cast<void*>(set->items + at + 1), static_cast<const void*>(set->items + at),
               size_t{set->count - at} * sizeof(velk_rev_ordered_slot));
  set->items[at].item = item;
  set->count++;
  return static_cast<int>(at);
}

int velk_rev_ordered_find_partial(const velk_rev_ordered_set* set, const char* s, uint32_t len) {
  uint32_t at = 0;
  return search(set, s, len, compare_suffix, &at) ? static_cast<int>(at) : -1;
}
