// Reverse-ordered set: order, exact and suffix search, full sets, failures.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "containers/containers.h"
#include "include/brp_storage.h"

namespace {

uint32_t len_of(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// The items in index order, turned back into the inserted strings.
std::vector<std::string> strings_in_order(const velk_rev_ordered_set& set) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < set.count; i++) {
    std::string s = set.items[i].item;
    out.emplace_back(s.rbegin(), s.rend());
  }
  return out;
}

// A heap set released at the end of the test.
struct HeapSet {
  velk_rev_ordered_set set{};
  explicit HeapSet(uint32_t capacity, const std::vector<std::string>& strings = {}) {
    EXPECT_EQ(velk_initialize_rev_ordered_set(&set, capacity, nullptr), 0);
    for (const std::string& s : strings) EXPECT_GE(insert(s), 0) << s;
  }
  ~HeapSet() { velk_deallocated_rev_ordered_set(&set); }
  int insert(const std::string& s) { return velk_rev_ordered_set_insert(&set, s.data(), len_of(s)); }
  int find(const std::string& s) const { return velk_rev_ordered_find(&set, s.data(), len_of(s)); }
  int suffix(const std::string& s) const {
    return velk_rev_ordered_find_partial(&set, s.data(), len_of(s));
  }
};

TEST(RevSet, ItemsAreStoredReversed) {
  HeapSet hs(4, {"abc", ""});
  ASSERT_EQ(hs.set.count, 2u);
  EXPECT_STREQ(hs.set.items[0].item, "");
  EXPECT_STREQ(hs.set.items[1].item, "cba");
  EXPECT_EQ(hs.set.capacity, 4u);
  EXPECT_EQ(hs.set.region, nullptr);
}

TEST(RevSet, SortsByReversedSignedBytes) {
  struct Case {
    std::vector<std::string> insert;
    std::vector<std::string> order;
  } cases[] = {
      {{"yz", "z"}, {"z", "yz"}},
      {{"ab", "ba"}, {"ba", "ab"}},  // last bytes a, then b
      {{"ab", "b"}, {"b", "ab"}},    // b reversed is a prefix of ab reversed
      // Bytes from 0x80 compare as negative: before every ASCII byte, and
      // 0x80 (-128) before 0xE9 (-23). The empty string is a prefix of all.
      {{"xa", "\xE9", "x\x80", "A", ""}, {"", "x\x80", "\xE9", "A", "xa"}},
      {{"/b/index.php", "/a/index.php", "index.php", "/a/x.php"},
       {"/a/x.php", "index.php", "/a/index.php", "/b/index.php"}},
  };
  for (const Case& c : cases) {
    HeapSet hs(8, c.insert);
    EXPECT_EQ(strings_in_order(hs.set), c.order);
  }
}

TEST(RevSet, InsertReturnsTheIndexOfAnExistingString) {
  HeapSet hs(4, {"yz", "z"});
  EXPECT_EQ(hs.insert("yz"), 1);
  EXPECT_EQ(hs.insert("z"), 0);
  EXPECT_EQ(hs.set.count, 2u);
  EXPECT_EQ(hs.insert("az"), 1);  // stored "za": after "z", before "zy"
  EXPECT_EQ(strings_in_order(hs.set), (std::vector<std::string>{"z", "az", "yz"}));
}

TEST(RevSet, ExactLookup) {
  HeapSet hs(8, {"yz", "z", "", "\xE9t"});
  struct Case {
    std::string query;
    int index;
  } cases[] = {
      {"", 0}, {"z", 2}, {"yz", 3}, {"\xE9t", 1}, {"y", -1}, {"xyz", -1}, {"zz", -1}, {"t", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(hs.find(c.query), c.index) << c.query;
}

TEST(RevSet, QueryIsReadByLengthOnly) {
  HeapSet hs(4, {"yz"});
  const char buf[] = {'y', 'z', 'Q', 'Q'};  // no NUL
  EXPECT_EQ(velk_rev_ordered_find(&hs.set, buf, 2), 0);
  EXPECT_EQ(velk_rev_ordered_find_partial(&hs.set, buf, 2), 0);
  EXPECT_EQ(velk_rev_ordered_find(&hs.set, buf, 3), -1);
}

TEST(RevSet, SuffixLookupKeepsItsProbing) {
  struct Case {
    const char* name;
    std::vector<std::string> set;
    std::string query;
    int index;
  } cases[] = {
      // Probes index 1 first and takes it, though index 0 also matches.
      {"first probed match", {"yz", "z"}, "xyz", 1},
      {"shorter match", {"yz", "z"}, "az", 0},
      {"no match", {"yz", "z"}, "y", -1},
      {"query shorter than item", {"abc"}, "bc", -1},
      {"exact counts as suffix", {"abc"}, "abc", 0},
      // Items a, aa, ba: ca probes aa and ba (both smaller than ca read
      // backwards) and ends without a result, although it ends with a.
      {"documented miss", {"a", "aa", "ba"}, "ca", -1},
      {"found on the way", {"a", "aa", "ba"}, "xaa", 1},
      {"narrowed down", {"a", "aa", "ba"}, "a", 0},
      // An empty item matches any query that reaches it.
      {"empty item probed", {"", "b", "c"}, "a", 0},
      {"empty item not probed", {"", "b", "c"}, "zzz", -1},
      {"empty query, empty item", {"", "b"}, "", 0},
      {"empty query, no empty item", {"a", "b"}, "", -1},
      {"high bytes", {"\xE9.php", "a.php"}, "/x/\xE9.php", 0},
      {"paths", {"/etc/passwd", "/proc/self/environ", "config.php"},
       "/var/www/app/config.php", 2},
  };
  for (const Case& c : cases) {
    HeapSet hs(8, c.set);
    EXPECT_EQ(hs.suffix(c.query), c.index) << c.name;
  }
}

TEST(RevSet, FullSetRefusesOnlyNewStrings) {
  HeapSet hs(2, {"a", "b"});
  EXPECT_EQ(hs.insert("c"), -1);
  EXPECT_EQ(hs.insert("b"), 1);
  EXPECT_EQ(hs.set.count, 2u);
  EXPECT_EQ(strings_in_order(hs.set), (std::vector<std::string>{"a", "b"}));

  HeapSet empty(0);
  EXPECT_EQ(empty.insert("a"), -1);
  EXPECT_EQ(empty.find("a"), -1);
  EXPECT_EQ(empty.suffix("a"), -1);
}

// ---- Region storage -----------------------------------------------------------

struct Region {
  std::vector<unsigned char> mem;
  explicit Region(size_t size) : mem(size) { EXPECT_EQ(brp_malloc_init2(mem.data(), size), 0); }
  void* get() { return mem.data(); }
  bool holds(const void* p) const {
    const auto* b = static_cast<const unsigned char*>(p);
    return b >= mem.data() && b < mem.data() + mem.size();
  }
};

TEST(RevSetRegion, ArrayAndItemsComeFromTheRegion) {
  Region r(4096);
  velk_rev_ordered_set set{};
  ASSERT_EQ(velk_initialize_rev_ordered_set(&set, 3, r.get()), 0);
  EXPECT_EQ(set.region, r.get());
  for (const char* s : {"/tmp/x", "b", "/tmp/y"})
    ASSERT_GE(velk_rev_ordered_set_insert(&set, s, static_cast<uint32_t>(strlen(s))), 0);
  EXPECT_TRUE(r.holds(set.items));
  for (uint32_t i = 0; i < set.count; i++) EXPECT_TRUE(r.holds(set.items[i].item)) << i;
  EXPECT_EQ(strings_in_order(set), (std::vector<std::string>{"b", "/tmp/x", "/tmp/y"}));
  EXPECT_EQ(velk_rev_ordered_find_partial(&set, "/a/b", 4), 0);

  const uint64_t in_use = brp_get_inuse(r.get());
  velk_deallocated_rev_ordered_set(&set);
  EXPECT_EQ(set.count, 0u);
  EXPECT_LT(brp_get_inuse(r.get()), in_use);
}

TEST(RevSetRegion, FailedAllocationsLeaveNoSlotPointingNowhere) {
  // 200 bytes: header, an 8-slot array and a few short items fit; a long
  // item does not.
  Region r(200);
  velk_rev_ordered_set set{};
  ASSERT_EQ(velk_initialize_rev_ordered_set(&set, 8, r.get()), 0);
  for (const char* s : {"m", "c", "x"}) ASSERT_GE(velk_rev_ordered_set_insert(&set, s, 1), 0);
  const std::string big(300, 'a');  // sorts between c and m, so slots would move
  EXPECT_EQ(velk_rev_ordered_set_insert(&set, big.data(), len_of(big)), -1);
  EXPECT_EQ(set.count, 3u);
  EXPECT_EQ(strings_in_order(set), (std::vector<std::string>{"c", "m", "x"}));
  for (uint32_t i = 0; i < set.capacity; i++)
    EXPECT_EQ(set.items[i].item == nullptr, i >= set.count) << i;
  EXPECT_EQ(velk_rev_ordered_set_insert(&set, "d", 1), 1);  // still usable

  // An item array the region cannot hold: an empty set that refuses inserts.
  velk_rev_ordered_set none{};
  EXPECT_EQ(velk_initialize_rev_ordered_set(&none, 1000, r.get()), -1);
  EXPECT_EQ(none.items, nullptr);
  EXPECT_EQ(none.capacity, 0u);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(velk_rev_ordered_set_insert(&none, "a", 1), -1);
  EXPECT_EQ(velk_rev_ordered_find(&none, "a", 1), -1);
  velk_deallocated_rev_ordered_set(&none);
}

}  // namespace
