// String map: hash, growth, iteration order, allocation failures, typed maps.
//
// The expected iteration orders below were worked out from the map's
// documented insertion and growth rules, independently of this code; files
// written by other producers follow the same orders.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "containers/containers.h"

namespace {

std::vector<std::string> keys_in_order(const map_core& m) {
  std::vector<std::string> out;
  map_iter it = map_iter_();
  while (const char* k = map_next_(&m, &it)) out.emplace_back(k);
  return out;
}

void set_int(map_core* m, const char* key, int32_t v, const velk_allocator* a = velk_heap_allocator()) {
  ASSERT_EQ(map_set_using_(m, key, &v, sizeof v, a), 0) << key;
}

int32_t get_int(const map_core& m, const char* key) {
  const void* p = map_get_(&m, key);
  EXPECT_NE(p, nullptr) << key;
  int32_t v = 0;
  if (p != nullptr) std::memcpy(&v, p, sizeof v);
  return v;
}

// A heap map released at the end of the test.
struct HeapMap {
  map_core m{};
  ~HeapMap() { map_deinit_(&m); }
};

// ---- Hash -------------------------------------------------------------------

TEST(MapHash, KnownValues) {
  struct Case {
    const char* key;
    uint32_t hash;
  } cases[] = {
      {"", 5381},
      {"a", 177604},
      {"ab", 5860902},
      {"\xE9", 0xFFFD4A4Cu},  // the byte enters sign-extended
      {"hello", 0x0A9CEDE7u},
      {"0123456789abcdef", 2050455587u},
      {"0123456789abcdefXYZ", 2050455587u},  // bytes after the sixteenth do not count
  };
  for (const Case& c : cases) EXPECT_EQ(map_hash_(c.key), c.hash) << c.key;
}

TEST(MapHash, KeysEqualInFirstSixteenBytesShareABucketAndAreBothFound) {
  HeapMap hm;
  const char* k1 = "/var/www/html/a/index.php";
  const char* k2 = "/var/www/html/a/other.php";
  for (int i = 0; i < 8; i++) set_int(&hm.m, ("filler" + std::to_string(i)).c_str(), i);
  set_int(&hm.m, k1, 100);
  set_int(&hm.m, k2, 200);
  EXPECT_EQ(get_int(hm.m, k1), 100);
  EXPECT_EQ(get_int(hm.m, k2), 200);
  map_iter it = map_iter_();
  uint32_t bucket_k1 = 0, bucket_k2 = 1;
  while (const char* k = map_next_(&hm.m, &it)) {
    if (std::strcmp(k, k1) == 0) bucket_k1 = it.bucket_index;
    if (std::strcmp(k, k2) == 0) bucket_k2 = it.bucket_index;
  }
  EXPECT_EQ(bucket_k1, bucket_k2);
}

// ---- Layout -----------------------------------------------------------------

TEST(MapNode, KeyAndValueAreasFollowTheHeader) {
  struct Case {
    const char* key;
    size_t value_offset;  // 24 + strlen + 1 rounded up to 8
  } cases[] = {{"", 32}, {"1234567", 32}, {"12345678", 40}, {"123456789012345", 40}};
  for (const Case& c : cases) {
    HeapMap hm;
    set_int(&hm.m, c.key, 7);
    map_iter it = map_iter_();
    const char* key = map_next_(&hm.m, &it);
    ASSERT_NE(key, nullptr);
    const char* node = reinterpret_cast<const char*>(it.node);
    EXPECT_EQ(key, node + MAP_NODE_KEY_OFFSET) << c.key;
    EXPECT_EQ(static_cast<const char*>(map_value_(&it)), node + c.value_offset) << c.key;
    EXPECT_EQ(it.node->hash, map_hash_(c.key));
    EXPECT_EQ(it.node->next, nullptr);
  }
}

// ---- Growth and order -------------------------------------------------------

TEST(MapGrowth, BucketCountDoublesWhenTheNodeCountWouldExceedIt) {
  struct Case {
    int keys;
    uint32_t buckets;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16}, {17, 32}};
  for (const Case& c : cases) {
    HeapMap hm;
    for (int i = 0; i < c.keys; i++) set_int(&hm.m, ("k" + std::to_string(i)).c_str(), i);
    EXPECT_EQ(hm.m.bucket_count, c.buckets) << c.keys << " keys";
    EXPECT_EQ(hm.m.node_count, static_cast<uint32_t>(c.keys));
  }
}

struct OrderStep {
  std::vector<std::string> insert;
  std::vector<std::string> remove;
  uint32_t buckets;
  std::vector<std::string> order;
};

void run_order_steps(const std::vector<OrderStep>& steps) {
  HeapMap hm;
  int32_t value = 0;
  for (size_t s = 0; s < steps.size(); s++) {
    for (const std::string& k : steps[s].insert) set_int(&hm.m, k.c_str(), value++);
    for (const std::string& k : steps[s].remove) map_remove_(&hm.m, k.c_str());
    EXPECT_EQ(hm.m.bucket_count, steps[s].buckets) << "step " << s;
    EXPECT_EQ(keys_in_order(hm.m), steps[s].order) << "step " << s;
  }
}

TEST(MapOrder, FollowsGrowthAndRemoval) {
  run_order_steps({
      {{"k0"}, {}, 1, {"k0"}},
      {{"k1"}, {}, 2, {"k0", "k1"}},
      {{"k2"}, {}, 4, {"k2", "k0", "k1"}},
      {{"k3"}, {}, 4, {"k2", "k3", "k0", "k1"}},
      {{"k4"}, {}, 8, {"k4", "k2", "k3", "k0", "k1"}},
      {{"k5", "k6", "k7", "k8"}, {}, 16, {"k8", "k6", "k7", "k4", "k5", "k2", "k3", "k0", "k1"}},
      {{}, {"k3", "k8"}, 16, {"k6", "k7", "k4", "k5", "k2", "k0", "k1"}},
      {{"k3", "k9", "k10", "k11"},
       {},
       16,
       {"k9", "k6", "k7", "k4", "k5", "k2", "k3", "k11", "k0", "k10", "k1"}},
  });
}

TEST(MapOrder, ChainsKeepTheirOrderThroughEachGrowth) {
  // k10, k23 and k32 share their bucket at every size up to 32: their chain
  // is carried through the growths to 2, 4, 8 and 16 buckets.
  run_order_steps({
      {{"k10", "k23", "k32", "k0", "k1", "k2", "k3", "k4", "k5"},
       {},
       16,
       {"k4", "k5", "k2", "k3", "k0", "k1", "k32", "k23", "k10"}},
      {{}, {"k23"}, 16, {"k4", "k5", "k2", "k3", "k0", "k1", "k32", "k10"}},
      {{"k23", "k6", "k7", "k8", "k9", "k11", "k12", "k13"},
       {},
       16,
       {"k8", "k9", "k6", "k7", "k4", "k5", "k13", "k2", "k12", "k3", "k11", "k0", "k23", "k1",
        "k32", "k10"}},
      {{"k14"},
       {},
       32,
       {"k14", "k13", "k12", "k11", "k23", "k32", "k10", "k8", "k9", "k6", "k7", "k4", "k5", "k2",
        "k3", "k0", "k1"}},
  });
}

// ---- Operations -------------------------------------------------------------

TEST(MapOps, ZeroFilledMapIsEmpty) {
  map_core m{};
  EXPECT_EQ(map_get_(&m, ""), nullptr);
  EXPECT_EQ(map_get_(&m, "a"), nullptr);
  map_iter it = map_iter_();
  EXPECT_EQ(it.bucket_index, 0xFFFFFFFFu);
  EXPECT_EQ(map_next_(&m, &it), nullptr);
  EXPECT_EQ(map_value_(&it), nullptr);
  map_remove_(&m, "a");
  map_deinit_(&m);
  EXPECT_EQ(m.buckets, nullptr);
}

TEST(MapOps, IterationStaysAtItsEnd) {
  HeapMap hm;
  set_int(&hm.m, "a", 1);
  set_int(&hm.m, "b", 2);
  map_iter it = map_iter_();
  ASSERT_NE(map_next_(&hm.m, &it), nullptr);
  ASSERT_NE(map_next_(&hm.m, &it), nullptr);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(map_next_(&hm.m, &it), nullptr);
    EXPECT_EQ(map_value_(&it), nullptr);
    EXPECT_EQ(it.bucket_index, hm.m.bucket_count);
  }
}

TEST(MapOps, SetReplacesInPlace) {
  HeapMap hm;
  set_int(&hm.m, "x", 1);
  set_int(&hm.m, "y", 2);
  const void* where = map_get_(&hm.m, "x");
  set_int(&hm.m, "x", 10);
  EXPECT_EQ(map_get_(&hm.m, "x"), where);
  EXPECT_EQ(get_int(hm.m, "x"), 10);
  EXPECT_EQ(hm.m.node_count, 2u);
}

TEST(MapOps, IncrementCountsFromOne) {
  HeapMap hm;
  ASSERT_EQ(map_increment_int_(&hm.m, "n", sizeof(int32_t)), 0);
  EXPECT_EQ(get_int(hm.m, "n"), 1);
  ASSERT_EQ(map_increment_int_(&hm.m, "n", sizeof(int32_t)), 0);
  EXPECT_EQ(get_int(hm.m, "n"), 2);
  set_int(&hm.m, "max", INT32_MAX);
  ASSERT_EQ(map_increment_int_(&hm.m, "max", sizeof(int32_t)), 0);
  EXPECT_EQ(get_int(hm.m, "max"), INT32_MIN);
  EXPECT_EQ(hm.m.node_count, 2u);
}

TEST(MapOps, IncrementOnAWideValueZeroesTheRest) {
  HeapMap hm;
  ASSERT_EQ(map_increment_int_(&hm.m, "n", 12), 0);
  const unsigned char expected[12] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(map_get_(&hm.m, "n"), expected, sizeof expected), 0);
}

TEST(MapOps, IncrementRefusesAValueTooSmallForAnInteger) {
  HeapMap hm;
  const char one = 'z';
  ASSERT_EQ(map_set_(&hm.m, "c", &one, 1), 0);
  EXPECT_EQ(map_increment_int_(&hm.m, "c", sizeof(int32_t)), -1);
  EXPECT_EQ(*static_cast<const char*>(map_get_(&hm.m, "c")), 'z');
}

TEST(MapOps, RemoveKeepsBucketsAndIgnoresAbsentKeys) {
  HeapMap hm;
  for (const char* k : {"a", "b", "c"}) set_int(&hm.m, k, 1);
  map_remove_(&hm.m, "zz");
  EXPECT_EQ(hm.m.node_count, 3u);
  map_remove_(&hm.m, "b");
  EXPECT_EQ(hm.m.node_count, 2u);
  EXPECT_EQ(hm.m.bucket_count, 4u);
  EXPECT_EQ(map_get_(&hm.m, "b"), nullptr);
  map_remove_(&hm.m, "b");
  EXPECT_EQ(hm.m.node_count, 2u);
}

TEST(MapOps, ClearingByRemovalThenDeinitLeavesAReusableZeroMap) {
  HeapMap hm;
  for (int i = 0; i < 20; i++) set_int(&hm.m, ("key" + std::to_string(i)).c_str(), i);
  map_iter it = map_iter_();
  while (const char* k = map_next_(&hm.m, &it)) {
    map_remove_(&hm.m, std::string(k).c_str());
    it = map_iter_();
  }
  EXPECT_EQ(hm.m.node_count, 0u);
  map_deinit_(&hm.m);
  const map_core zero{};
  EXPECT_EQ(std::memcmp(&hm.m, &zero, sizeof zero), 0);
  set_int(&hm.m, "again", 5);
  EXPECT_EQ(get_int(hm.m, "again"), 5);
  EXPECT_EQ(hm.m.bucket_count, 1u);
}

TEST(MapOps, VariableSizeValuesStoreTheirBytes) {
  // The configuration store keeps each text, NUL included, as the value.
  HeapMap hm;
  const std::string v = "a value of some length";
  ASSERT_EQ(map_set_(&hm.m, "text", v.c_str(), static_cast<int>(v.size() + 1)), 0);
  EXPECT_STREQ(static_cast<const char*>(map_get_(&hm.m, "text")), v.c_str());
  ASSERT_EQ(map_set_(&hm.m, "empty", nullptr, 0), 0);
  EXPECT_NE(map_get_(&hm.m, "empty"), nullptr);
  EXPECT_EQ(map_set_(&hm.m, "neg", "x", -1), -1);
  EXPECT_EQ(map_get_(&hm.m, "neg"), nullptr);
}

// ---- Bad input --------------------------------------------------------------

// Heap allocator whose allocations (alloc and realloc alike) fail from the
// n-th call on; LeakSanitizer checks that nothing is lost on the way.
struct FailingAllocator {
  int calls = 0;
  int fail_from = 1 << 30;
  velk_allocator a{this, alloc, realloc, release};

  static bool fails(void* ctx) {
    auto* self = static_cast<FailingAllocator*>(ctx);
    return ++self->calls >= self->fail_from;
  }
  static void* alloc(void* ctx, size_t n) { return fails(ctx) ? nullptr : std::malloc(n); }
  static void* realloc(void* ctx, void* p, size_t n) {
    return fails(ctx) ? nullptr : std::realloc(p, n);
  }
  static void release(void*, void* p) { std::free(p); }
};

struct Snapshot {
  map_core core;
  std::vector<std::string> order;
  std::vector<int32_t> values;

  explicit Snapshot(const map_core& m) : core(m), order(keys_in_order(m)) {
    for (const std::string& k : order) values.push_back(get_int(m, k.c_str()));
  }
  void expect_same(const map_core& m) const {
    EXPECT_EQ(std::memcmp(&core, &m, sizeof m), 0);
    Snapshot now(m);
    EXPECT_EQ(now.order, order);
    EXPECT_EQ(now.values, values);
  }
};

TEST(MapBadInput, FailedAllocationLeavesTheMapAsItWas) {
  struct Case {
    const char* name;
    int keys_before;  // 4 keys: the next one needs growth; 3: it does not
    int failing_call;  // 1 = the node, 2 = the bucket array
    bool increment;
  } cases[] = {
      {"set, node", 3, 1, false},      {"set, node before growth", 4, 1, false},
      {"set, growth", 4, 2, false},    {"increment, node", 3, 1, true},
      {"increment, growth", 4, 2, true}, {"set into empty map, buckets", 0, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingAllocator fa;
    map_core m{};
    for (int i = 0; i < c.keys_before; i++) set_int(&m, ("k" + std::to_string(i)).c_str(), i, &fa.a);
    const Snapshot before(m);
    fa.calls = 0;
    fa.fail_from = c.failing_call;
    const int r = c.increment ? map_increment_int_using_(&m, "new", sizeof(int32_t), &fa.a)
                              : map_set_using_(&m, "new", &c.keys_before, sizeof(int32_t), &fa.a);
    EXPECT_EQ(r, -1);
    before.expect_same(m);
    EXPECT_EQ(map_get_(&m, "new"), nullptr);
    // The map keeps working once memory is back.
    fa.fail_from = 1 << 30;
    set_int(&m, "new", 42, &fa.a);
    EXPECT_EQ(get_int(m, "new"), 42);
    map_deinit_using_(&m, &fa.a);
  }
}

TEST(MapBadInput, ExistingKeysNeedNoAllocation) {
  FailingAllocator fa;
  map_core m{};
  set_int(&m, "a", 1, &fa.a);
  fa.fail_from = 0;
  set_int(&m, "a", 2, &fa.a);
  EXPECT_EQ(map_increment_int_using_(&m, "a", sizeof(int32_t), &fa.a), 0);
  EXPECT_EQ(get_int(m, "a"), 3);
  map_deinit_using_(&m, &fa.a);
}

TEST(MapBadInput, LargerValueThanTheAreaIsNeverWrittenPastTheNode) {
  // AddressSanitizer reports any write past the node's allocation.
  HeapMap hm;
  for (const char* k : {"a", "b", "c", "d", "e"}) set_int(&hm.m, k, 1);
  const std::vector<std::string> order = keys_in_order(hm.m);
  char wide[64];
  for (size_t i = 0; i < sizeof wide; i++) wide[i] = static_cast<char>(i);
  ASSERT_EQ(map_set_(&hm.m, "c", wide, sizeof wide), 0);
  EXPECT_EQ(std::memcmp(map_get_(&hm.m, "c"), wide, sizeof wide), 0);
  EXPECT_EQ(keys_in_order(hm.m), order);
  EXPECT_EQ(hm.m.node_count, 5u);

  FailingAllocator fa;
  map_core m{};
  set_int(&m, "k", 9, &fa.a);
  fa.fail_from = 0;
  EXPECT_EQ(map_set_using_(&m, "k", wide, sizeof wide, &fa.a), -1);
  EXPECT_EQ(get_int(m, "k"), 9);
  map_deinit_using_(&m, &fa.a);
}

// ---- Typed maps -------------------------------------------------------------

struct Entry {
  int id;
};
typedef VELK_MAP_T(Entry*) entry_map;
VELK_MAP_ASSERT_LAYOUT(entry_map, Entry*);

TEST(TypedMap, LookupAndIterationGoThroughFound) {
  Entry e1{1}, e2{2};
  entry_map m{};
  ASSERT_EQ(velk::map_put(m, "one", &e1), 0);
  ASSERT_EQ(velk::map_put(m, "two", &e2), 0);
  EXPECT_EQ(m.staged, &e2);

  Entry** found = velk::map_find(m, "one");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(m.found, found);
  EXPECT_EQ((*found)->id, 1);
  EXPECT_EQ(velk::map_find(m, "three"), nullptr);
  EXPECT_EQ(m.found, nullptr);
  Entry* loaded = nullptr;
  EXPECT_TRUE(velk::map_load(m, "two", &loaded));
  EXPECT_EQ(loaded, &e2);

  map_iter it = map_iter_();
  int seen = 0;
  while (const char* k = velk::map_next(m, &it)) {
    ASSERT_NE(m.found, nullptr);
    EXPECT_EQ((*m.found)->id, std::strcmp(k, "one") == 0 ? 1 : 2);
    seen++;
  }
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(m.found, nullptr);

  velk::map_clear(m);
  const entry_map zero{};
  EXPECT_EQ(std::memcmp(&m, &zero, sizeof m), 0);
}

}  // namespace
