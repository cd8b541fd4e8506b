// Maps built inside a region through the region allocator.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "containers/containers.h"
#include "include/brp_storage.h"

namespace {

struct Region {
  std::vector<unsigned char> mem;
  velk_allocator alloc;
  explicit Region(size_t size) : mem(size), alloc(velk_region_allocator(mem.data())) {
    EXPECT_EQ(brp_malloc_init2(mem.data(), size), 0);
  }
  bool holds(const void* p) const {
    const auto* b = static_cast<const unsigned char*>(p);
    return b >= mem.data() && b < mem.data() + mem.size();
  }
};

// Passes every call on to another allocator and records the outcomes.
struct Recording {
  velk_allocator inner;
  int allocated = 0;
  int failed_grows = 0;
  int freed = 0;
  velk_allocator a{this, alloc, realloc, release};

  explicit Recording(const velk_allocator& to) : inner(to) {}
  static Recording* self(void* ctx) { return static_cast<Recording*>(ctx); }
  static void* alloc(void* ctx, size_t n) {
    void* p = self(ctx)->inner.alloc_fn(self(ctx)->inner.context, n);
    self(ctx)->allocated += p != nullptr;
    return p;
  }
  static void* realloc(void* ctx, void* old, size_t n) {
    void* p = self(ctx)->inner.realloc_fn(self(ctx)->inner.context, old, n);
    self(ctx)->failed_grows += p == nullptr;
    return p;
  }
  static void release(void* ctx, void* p) {
    self(ctx)->freed++;
    self(ctx)->inner.free_fn(self(ctx)->inner.context, p);
  }
};

std::vector<std::string> keys_in_order(const map_core& m) {
  std::vector<std::string> out;
  map_iter it = map_iter_();
  while (const char* k = map_next_(&m, &it)) out.emplace_back(k);
  return out;
}

std::vector<std::string> test_keys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; i++) keys.push_back("function_" + std::to_string(i * 7));
  return keys;
}

TEST(RegionMap, NodesAndBucketsLieInTheRegionAndReadLikeAHeapMap) {
  Region r(1 << 16);
  map_core in_region{};
  map_core on_heap{};
  const std::vector<std::string> keys = test_keys(40);
  for (size_t i = 0; i < keys.size(); i++) {
    const uint64_t v = i * 1000;
    ASSERT_EQ(map_set_using_(&in_region, keys[i].c_str(), &v, sizeof v, &r.alloc), 0);
    ASSERT_EQ(map_set_(&on_heap, keys[i].c_str(), &v, sizeof v), 0);
  }
  map_remove_using_(&in_region, keys[5].c_str(), &r.alloc);
  map_remove_(&on_heap, keys[5].c_str());

  EXPECT_TRUE(r.holds(in_region.buckets));
  EXPECT_EQ(in_region.bucket_count, 64u);
  EXPECT_EQ(keys_in_order(in_region), keys_in_order(on_heap));
  map_iter it = map_iter_();
  while (const char* k = map_next_(&in_region, &it)) {
    EXPECT_TRUE(r.holds(it.node)) << k;
    EXPECT_TRUE(r.holds(map_value_(&it))) << k;
  }
  for (size_t i = 0; i < keys.size(); i++) {
    const void* v = map_get_(&in_region, keys[i].c_str());
    if (i == 5) {
      EXPECT_EQ(v, nullptr);
      continue;
    }
    ASSERT_NE(v, nullptr) << keys[i];
    uint64_t got = 0;
    std::memcpy(&got, v, sizeof got);  // region values are unaligned
    EXPECT_EQ(got, i * 1000);
  }
  map_deinit_(&on_heap);
  map_deinit_using_(&in_region, &r.alloc);
  EXPECT_EQ(in_region.buckets, nullptr);
}

TEST(RegionMap, AFullRegionLeavesTheMapAsItWas) {
  // Small enough that the growth to 8 buckets, or a long key, does not fit.
  Region r(400);
  velk_map_ptr m{};
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_EQ(velk::map_put(m, k, nullptr, &r.alloc), 0);
  const map_core before = m.core;
  const std::vector<std::string> order = keys_in_order(m.core);

  const std::string long_key(500, 'k');
  EXPECT_EQ(velk::map_put(m, long_key.c_str(), nullptr, &r.alloc), -1);
  EXPECT_EQ(std::memcmp(&before, &m.core, sizeof before), 0);
  EXPECT_EQ(keys_in_order(m.core), order);

  // Leave exactly one hole, the size of the node for "e" (24 + 8 + 8), so
  // that the node fits and the growth to 8 buckets is what fails.
  std::vector<void*> blocks;
  while (void* p = brp_malloc(r.mem.data(), 40)) blocks.push_back(p);
  while (brp_malloc(r.mem.data(), 1) != nullptr) {
  }
  ASSERT_FALSE(blocks.empty());
  brp_free(r.mem.data(), blocks.back());
  Recording rec(r.alloc);
  EXPECT_EQ(velk::map_put(m, "e", nullptr, &rec.a), -1);
  EXPECT_EQ(rec.allocated, 1);       // the node fitted the hole
  EXPECT_EQ(rec.failed_grows, 1);    // the bucket array did not
  EXPECT_EQ(rec.freed, 1);           // and the node went back
  EXPECT_EQ(std::memcmp(&before, &m.core, sizeof before), 0);
  EXPECT_EQ(keys_in_order(m.core), order);
  EXPECT_EQ(map_get_(&m.core, "e"), nullptr);
  EXPECT_NE(brp_malloc(r.mem.data(), 40), nullptr);  // the node went back to the region
}

}  // namespace
