// Byte order of stored expressions: nothing in a mapped dump is converted at
// load; an expression written on a host of the other byte order is converted
// in place the first time it is matched, once, and then matches; expressions
// already in host order are never written, so a mapped database stays shared
// page for page. A restored dump is converted by the pass that precedes its
// region check, while its bytes are fresh in this process's heap.

#include <fcntl.h>
#include <pcre.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "detection/detection.h"
#include "detection/stored_regex.h"
#include "include/brp_storage.h"
#include "include/velk/containers.h"
#include "include/velk/detection.h"
#include "ruledb/region_check.h"
#include "util/pcre_image.h"
#include "shared-storage/dumper/region_file.h"
#include "tests/loader/loader_support.h"
#include "util/bytes.h"

namespace {

using velk::rw::FpChain;
using velk::rw::Matcher;
using velk::rw::Pattern;
using velk_test::LoaderOptsDir;

constexpr uint32_t kPcreMagic = 0x50435245;  // "PCRE" in host order

uint32_t magic(const void* code) { return velk::load_le<uint32_t>(code); }

// A rule (flow, regex matchers, own false-positive chain, script
// expression), a parameter pattern and a global false-positive chain.
velk::rw::RuleDb order_db(bool other_order) {
  velk::rw::RuleDb db;
  db.other_byte_order = other_order;
  db.functions = {{"system", "s04"}};
  db.param_patterns = {{.pattern = "ev(a)l\\("}};
  db.rules = {{.id = 2, .flow_pattern = "^t\\|"},
              {.id = 1,
               .flow_pattern = "^s\\|(?:x\\|)?",
               .param_matcher = Matcher::regex("any[0-9]"),
               .param0_matcher = Matcher::regex("first"),
               .script_kind = 2,
               .script_code = "index",
               .fp_set = {.chains = {FpChain{"index.php", {"^s\\|fp\\|"}}}}}};
  db.fp_set = {.chains = {FpChain{"***", {"^gfp\\|"}}}};
  db.groups = {{.id = 1, .always = 1, .refs = {1, 2}}};
  return db;
}

// One stored expression, how the checks run it, and a subject it matches.
struct Slot {
  const char* what;
  const void* code;
  const void* extra;
  int flags;
  int options;
  const char* subject;
};

std::vector<Slot> slots_of(const velk_global_data* root) {
  const velk_rule* r = root->rules->next;
  constexpr int kStudied = velk_db_regex_study | velk_db_regex_to_host;
  return {
      {"flow", r->flow_pattern.code, r->flow_pattern.extra, kStudied, velk_pcre_anchored, "s|x|"},
      {"any-slot matcher", r->param_matcher.pattern.code, r->param_matcher.pattern.extra,
       velk_db_regex_to_host, velk_pcre_search, "the any7 value"},
      {"slot-0 matcher", r->param0_matcher.pattern.code, r->param0_matcher.pattern.extra,
       velk_db_regex_to_host, velk_pcre_search, "xfirst"},
      {"rule fp entry", r->fp_set.chains[0].head->flow_pattern.code,
       r->fp_set.chains[0].head->flow_pattern.extra, kStudied, velk_pcre_anchored, "s|fp|"},
      {"global fp entry", root->fp_set.chains[0].head->flow_pattern.code,
       root->fp_set.chains[0].head->flow_pattern.extra, kStudied, velk_pcre_anchored, "gfp|"},
      {"param pattern", root->param_patterns->code, root->param_patterns->extra, kStudied,
       velk_pcre_anchored, "eval(1)"},
  };
}

bool run(const Slot& s) {
  return velk_db_regex_match(s.code, s.extra, s.flags, s.subject, static_cast<int>(std::strlen(s.subject)),
                             s.options);
}

// Loads the database written at opts as ".rules" (and ".rulesdump" when
// mapped); false (nothing loaded) when the mapped dump cannot take its
// address in this process.
bool load(const LoaderOptsDir& opts, const velk::rw::RuleDb& db, bool mapped) {
  const std::string path = opts / ".rules";
  if (mapped) {
    db.write(path);
    // Pages the writer left dirty in the page cache count as this process's
    // dirty pages once mapped: write them back first.
    const int fd = ::open((path + "dump").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
  } else {
    db.write_dump(path);
  }
  velk_test::write_file(opts / ".velk-lock", "");
  EXPECT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_OK);
  return (velk_region_free == &mmapdumpfile_free) == mapped;
}

TEST(ByteOrder, ForeignExpressionsConvertOnFirstMatchOnceAndMatch) {
  for (const bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "mapped dump" : "restored dump");
    LoaderOptsDir opts;
    if (!load(opts, order_db(true), mapped)) {
      ASSERT_TRUE(mapped);
      continue;  // the mapped dump's address is taken here
    }
    const velk_global_data* root = velk_get_global_data();
    const std::vector<Slot> slots = slots_of(root);
    // Nothing in a mapped dump was converted at load; a restored one was
    // converted by the pass before its region check.
    for (const Slot& s : slots)
      EXPECT_EQ(magic(s.code), mapped ? __builtin_bswap32(kPcreMagic) : kPcreMagic) << s.what;

    for (const Slot& s : slots) {
      EXPECT_TRUE(run(s)) << s.what;
      EXPECT_EQ(magic(s.code), kPcreMagic) << s.what;
      // Converting again would swap it back: the second match shows it is
      // converted once.
      EXPECT_TRUE(run(s)) << s.what;
      EXPECT_EQ(magic(s.code), kPcreMagic) << s.what;
    }
    // The study blocks were converted along with their expressions: the
    // studied flow still refuses a subject shorter than its minimum.
    EXPECT_FALSE(run({"flow", slots[0].code, slots[0].extra, slots[0].flags, velk_pcre_anchored, "s"}));

    // The script expression is matched as it lies: a foreign one never matches.
    const velk_rule* r = root->rules->next;
    EXPECT_FALSE(velk_db_regex_match(r->script_code, nullptr, 0, "/index.php", 10, velk_pcre_search));
    EXPECT_EQ(magic(r->script_code), __builtin_bswap32(kPcreMagic));

    // The whole check sees the converted database.
    char flow[] = "t|";
    velk_check_result result;
    velk_check_chain(nullptr, &result, 0, "system", flow, 2, 0, 0);
    EXPECT_EQ(result.chain_id, 2);
  }
}

// A pattern in host order that carries a tables address (the writer's,
// meaningless here) never reaches a match with it: in a mapped database the
// first match clears it, in a restored one the pass does.
TEST(ByteOrder, TablesAddressNeverReachesAMatch) {
  LoaderOptsDir opts;
  if (load(opts, order_db(false), true)) {
    velk_rule* r = velk_get_global_data()->rules->next;
    auto* code = static_cast<unsigned char*>(r->flow_pattern.code);
    velk::store_le<uint64_t>(code + offsetof(velk_pcre_head, tables), 0xdead0000beefull);
    EXPECT_TRUE(velk_db_regex_match(code, r->flow_pattern.extra, velk_db_regex_study | velk_db_regex_to_host,
                                    "s|x|", 4, velk_pcre_anchored));
    EXPECT_EQ(velk::load_le<uint64_t>(code + offsetof(velk_pcre_head, tables)), 0u);
  }
  velk_free_global_copy();

  const std::string path = opts / "restored.rules";
  order_db(false).write_dump(path);
  void* region = velk_open_dump_region(path.c_str());
  ASSERT_NE(region, nullptr);
  auto* root = static_cast<velk_global_data*>(brp_get_pointer_with_number(region, 0));
  auto* code = static_cast<unsigned char*>(root->rules->next->flow_pattern.code);
  velk::store_le<uint64_t>(code + offsetof(velk_pcre_head, tables), 0xdead0000beefull);
  velk_patterns_to_host_order(root, region);
  EXPECT_EQ(velk::load_le<uint64_t>(code + offsetof(velk_pcre_head, tables)), 0u);
  std::free(region);
}

// An expression whose study block lies outside the region is neither
// converted nor followed; it simply does not match.
TEST(ByteOrder, StudyOutsideTheRegionIsNotFollowed) {
  LoaderOptsDir opts;
  // A mapped dump: a restored one is converted, and walked, at load.
  if (!load(opts, order_db(true), true)) GTEST_SKIP() << "the mapped dump's address is taken here";
  velk_global_data* root = velk_get_global_data();
  ASSERT_NE(root, nullptr);
  velk_rule* r = root->rules->next;
  auto* extra = static_cast<unsigned char*>(r->flow_pattern.extra);
  velk::store_le<void*>(extra + offsetof(pcre_extra, study_data), reinterpret_cast<void*>(0x1000));
  EXPECT_FALSE(velk_db_regex_match(r->flow_pattern.code, r->flow_pattern.extra,
                                   velk_db_regex_study | velk_db_regex_to_host, "s|", 2, velk_pcre_anchored));
  EXPECT_EQ(magic(r->flow_pattern.code), __builtin_bswap32(kPcreMagic));
}

// The pass converts expressions and nothing else: the region's own header
// (its size above all, which every later bound is checked against) is
// the same bytes after it as before, in a region of either byte order.
TEST(ByteOrder, PassLeavesTheRegionHeaderAlone) {
  LoaderOptsDir opts;
  for (const bool other_order : {false, true}) {
    SCOPED_TRACE(other_order ? "other byte order" : "host byte order");
    const std::string path = opts / "restored.rules";
    order_db(other_order).write_dump(path);
    void* region = velk_open_dump_region(path.c_str());
    ASSERT_NE(region, nullptr);
    brp_region_header before;
    std::memcpy(&before, region, sizeof before);
    auto* root = static_cast<velk_global_data*>(brp_get_pointer_with_number(region, 0));
    velk_patterns_to_host_order(root, region);
    EXPECT_EQ(std::memcmp(&before, region, sizeof before), 0);
    EXPECT_TRUE(velk_rule_region_sound(region));
    std::free(region);
  }
}

// A study block that starts inside the region and runs past its end is
// refused by the region walk (a block that starts outside is too, above).
TEST(RegionWalk, StudyBlockRunningPastTheRegionEndIsRefused) {
  LoaderOptsDir opts;
  const std::string path = opts / "restored.rules";
  order_db(false).write_dump(path);
  void* region = velk_open_dump_region(path.c_str());
  ASSERT_NE(region, nullptr);
  ASSERT_TRUE(velk_rule_region_sound(region));
  auto* root = static_cast<velk_global_data*>(brp_get_pointer_with_number(region, 0));
  auto* extra = static_cast<unsigned char*>(root->rules->next->flow_pattern.extra);
  ASSERT_NE(extra, nullptr);
  const uint64_t size = static_cast<brp_region_header*>(region)->region_size;
  velk::store_le<void*>(extra + offsetof(pcre_extra, study_data), static_cast<unsigned char*>(region) + size - 8);
  EXPECT_FALSE(velk_rule_region_sound(region));
  std::free(region);
}

// A map key that runs to the region's end without its NUL is refused by
// the walk: the node stands at the very end, its value and chain as sound
// as the node it replaces, so only the key is wrong.
TEST(RegionWalk, MapKeyWithoutTerminatorIsRefused) {
  LoaderOptsDir opts;
  const std::string path = opts / "restored.rules";
  order_db(false).write_dump(path);
  void* region = velk_open_dump_region(path.c_str());
  ASSERT_NE(region, nullptr);
  ASSERT_TRUE(velk_rule_region_sound(region));
  auto* root = static_cast<velk_global_data*>(brp_get_pointer_with_number(region, 0));
  map_core& m = root->functions.core;
  map_bucket* head = nullptr;
  for (uint32_t i = 0; i < m.bucket_count && head == nullptr; ++i)
    if (m.buckets[i].head != nullptr) head = &m.buckets[i];
  ASSERT_NE(head, nullptr);
  const uint64_t size = static_cast<brp_region_header*>(region)->region_size;
  auto* fake = reinterpret_cast<map_node*>(static_cast<unsigned char*>(region) + size - MAP_NODE_KEY_OFFSET - 4);
  const map_node* real = head->head;
  fake->hash = real->hash;
  fake->value_size = real->value_size;
  fake->value = real->value;
  fake->next = real->next;
  std::memcpy(reinterpret_cast<char*>(fake) + MAP_NODE_KEY_OFFSET, "eval", 4);  // no NUL before the end
  head->head = fake;
  EXPECT_FALSE(velk_rule_region_sound(region));
  // The same node with its key ending inside the region passes: the walk
  // refused the key, not the node.
  fake = reinterpret_cast<map_node*>(static_cast<unsigned char*>(region) + size - MAP_NODE_KEY_OFFSET - 8);
  fake->hash = real->hash;
  fake->value_size = real->value_size;
  fake->value = real->value;
  fake->next = real->next;
  std::memcpy(reinterpret_cast<char*>(fake) + MAP_NODE_KEY_OFFSET, "eval\0\0\0\0", 8);
  head->head = fake;
  EXPECT_TRUE(velk_rule_region_sound(region));
  std::free(region);
}

// Private_Dirty of the mapping that holds addr, in bytes; -1 when absent.
long private_dirty_bytes(const void* addr) {
  std::ifstream smaps("/proc/self/smaps");
  const auto a = reinterpret_cast<uintptr_t>(addr);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(':') > line.find(' ')) {
      inside = a >= lo && a < hi;
      continue;
    }
    if (inside && line.rfind("Private_Dirty:", 0) == 0) return std::stol(line.substr(14)) * 1024;
  }
  return -1;
}

// A mapped database matched all over stays shared: the only private pages
// are the root's (the engine keeps the white-list it reads there) and, in a
// foreign file, those holding the expressions that had to be converted.
TEST(ByteOrderMapped, MatchingLeavesHostOrderPagesShared) {
  for (const bool other_order : {false, true}) {
    SCOPED_TRACE(other_order ? "other byte order" : "host byte order");
    LoaderOptsDir opts;
    velk::rw::RuleDb db;
    db.other_byte_order = other_order;
    db.functions = {{"system", "s04"}};
    velk::rw::Group g{.id = 1, .always = 1};
    // Enough rules to spread over many pages; none matches the flow below.
    for (uint64_t i = 1; i <= 400; ++i) {
      db.rules.push_back({.id = i, .flow_pattern = "^s\\|(?:[a-z]\\|){0,3}q" + std::to_string(i) + "\\|"});
      g.refs.push_back(i);
    }
    db.groups = {g};
    if (!load(opts, db, true)) GTEST_SKIP() << "the mapped dump's address is taken here";
    void* region = velk_rule_region;
    const long before = private_dirty_bytes(region);
    ASSERT_GE(before, 0);

    char flow[] = "s|a|b|";
    velk_check_result result;
    for (int i = 0; i < 3; ++i) velk_check_chain(nullptr, &result, 0, "system", flow, 6, 0, 0);
    EXPECT_EQ(result.result, 0);

    const long page = sysconf(_SC_PAGESIZE);
    const long after = private_dirty_bytes(region);
    if (!other_order) {
      EXPECT_EQ(after, before);
      EXPECT_LE(after, 2 * page);
      continue;
    }
    // The pages of every converted code and study block, and the root's.
    std::set<uintptr_t> pages;
    auto add = [&](const void* p, size_t n) {
      const auto a = reinterpret_cast<uintptr_t>(p);
      for (uintptr_t q = a / page; q <= (a + n - 1) / page; ++q) pages.insert(q);
    };
    add(velk_get_global_data(), sizeof(velk_global_data));
    for (const velk_rule* r = velk_get_global_data()->rules; r != nullptr; r = r->next) {
      add(r->flow_pattern.code, 64);
      const auto* extra = static_cast<const unsigned char*>(r->flow_pattern.extra);
      add(velk::load_le<void*>(extra + offsetof(pcre_extra, study_data)), 44);
      EXPECT_EQ(magic(r->flow_pattern.code), kPcreMagic);
    }
    EXPECT_GT(after, before);
    EXPECT_LE(after, static_cast<long>(pages.size()) * page);
  }
}

}  // namespace
