// The byte-order pass: exactly the listed expressions are brought to host
// order, in place; damaged lists neither send it out of the region nor keep
// it going.

#include <pcre.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "include/brp_storage.h"
#include "detection/detection.h"
#include "rulewriter/dump_edit.h"
#include "tests/loader/loader_support.h"
#include "util/bytes.h"
#include "util/pcre_image.h"

namespace {

using velk::rw::FpChain;
using velk::rw::Matcher;
using velk::rw::Pattern;
using velk_test::LoaderOptsDir;

using velk::rw::make_foreign;
using velk::rw::kPcreMagic;
using velk::rw::study_block;

uint32_t magic(const void* code) { return velk::load_le<uint32_t>(code); }

struct Slot {
  const char* what;
  void* code;
  void* extra;
  std::vector<unsigned char> original;  // code bytes, then study bytes
};

Slot slot(const char* what, const velk_pattern& p) {
  Slot s{what, p.code, p.extra, {}};
  uint32_t size = 0;
  std::memcpy(&size, static_cast<const unsigned char*>(p.code) + 4, 4);
  const auto* c = static_cast<const unsigned char*>(p.code);
  s.original.assign(c, c + size);
  if (p.extra != nullptr) {
    const auto* st = static_cast<const unsigned char*>(study_block(p.extra));
    s.original.insert(s.original.end(), st, st + 44);
  }
  return s;
}

bool same_as_original(const Slot& s) {
  std::vector<unsigned char> now(static_cast<unsigned char*>(s.code),
                                 static_cast<unsigned char*>(s.code) + (s.extra ? s.original.size() - 44 : s.original.size()));
  if (s.extra != nullptr) {
    const auto* st = static_cast<const unsigned char*>(study_block(s.extra));
    now.insert(now.end(), st, st + 44);
  }
  return now == s.original;
}

velk::rw::RuleDb pass_db() {
  velk::rw::RuleDb db;
  Pattern unsized("^pp2");
  unsized.size = 0;
  db.param_patterns = {{.pattern = "^pp1"}, {.pattern = unsized}};
  Pattern flow2("^r2flow");
  flow2.size = 0;
  db.rules = {
      {.id = 1,
       .flow_pattern = "^r1flow",
       .param_matcher = Matcher::regex("r1any"),
       .param0_matcher = Matcher::regex("r1first"),
       .param1_matcher = Matcher::prefix("/tmp"),
       .script_kind = 2,
       .script_code = "r1script",
       .fp_set = {.chains = {FpChain{"index.php", {"^r1fp1", "^r1fp2"}}}}},
      {.id = 2,
       .flow_pattern = flow2,
       .param_matcher = Matcher{.kind = 1, .pattern = "r2prefix"},
       .param0_matcher = Matcher::regex("r2first")},
  };
  db.fp_set = {.chains = {FpChain{"***", {"^gfp1"}}, FpChain{"a.php", {"^gfp2"}}}};
  db.groups = {{.id = 1, .always = 1, .refs = {1, 2}}};
  return db;
}

class ByteOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = opts_ / "pass.rules";
    pass_db().write_dump(path);
    region_ = brp_restore_dump(path.c_str(), static_cast<char>(BRP_SCRAMBLE_KEY));
    ASSERT_NE(region_, nullptr);
    root_ = static_cast<velk_global_data*>(brp_get_pointer_with_number(region_, 0));
    ASSERT_NE(root_, nullptr);
  }
  void TearDown() override { std::free(region_); }

  velk_rule* rule(int i) {
    velk_rule* r = root_->rules;
    while (i-- > 0) r = r->next;
    return r;
  }

  LoaderOptsDir opts_;
  void* region_ = nullptr;
  velk_global_data* root_ = nullptr;
};

TEST_F(ByteOrder, ConvertsExactlyTheListedExpressions) {
  velk_rule* r1 = rule(0);
  velk_rule* r2 = rule(1);
  ASSERT_EQ(r1->id, 1u);
  ASSERT_EQ(r2->id, 2u);
  velk_param_pattern* pp1 = root_->param_patterns;
  velk_param_pattern* pp2 = pp1->next;
  auto fp_entry = [](const velk_fp_set& set, int chain, int i) -> const velk_pattern& {
    const velk_rule* e = set.chains[chain].head;
    while (i-- > 0) e = e->next;
    return e->flow_pattern;
  };
  const int g_star = velk_rev_ordered_find(&root_->fp_set.names, "***", 3);
  const int g_a = velk_rev_ordered_find(&root_->fp_set.names, "a.php", 5);
  ASSERT_GE(g_star, 0);
  ASSERT_GE(g_a, 0);

  velk_pattern pp1_slot{}, pp2_slot{};
  pp1_slot.code = pp1->code;
  pp1_slot.extra = pp1->extra;
  pp2_slot.code = pp2->code;
  pp2_slot.extra = pp2->extra;

  std::vector<Slot> converted = {
      slot("param pattern 1", pp1_slot),
      slot("rule 1 flow", r1->flow_pattern),
      slot("rule 1 any-slot matcher", r1->param_matcher.pattern),
      slot("rule 1 slot-0 matcher", r1->param0_matcher.pattern),
      slot("rule 1 fp entry 1", fp_entry(r1->fp_set, 0, 0)),
      slot("rule 1 fp entry 2", fp_entry(r1->fp_set, 0, 1)),
      slot("rule 2 slot-0 matcher", r2->param0_matcher.pattern),
      slot("global fp ***", fp_entry(root_->fp_set, g_star, 0)),
      slot("global fp a.php", fp_entry(root_->fp_set, g_a, 0)),
  };
  velk_pattern script{};
  script.code = r1->script_code;
  std::vector<Slot> untouched = {
      slot("param pattern 2 (size 0)", pp2_slot),
      slot("rule 1 script expression", script),
      slot("rule 2 flow (size 0)", r2->flow_pattern),
      slot("rule 2 prefix matcher with code", r2->param_matcher.pattern),
  };
  for (auto* set : {&converted, &untouched})
    for (const Slot& s : *set) {
      ASSERT_NE(s.code, nullptr) << s.what;
      make_foreign(s.code, s.extra);
    }

  velk_patterns_to_host_order(root_, region_);

  for (const Slot& s : converted) EXPECT_TRUE(same_as_original(s)) << s.what;
  for (const Slot& s : untouched) EXPECT_EQ(magic(s.code), __builtin_bswap32(kPcreMagic)) << s.what;

  // Converted expressions work, and a second pass changes nothing.
  int ovector[30];
  EXPECT_GT(pcre_exec(static_cast<pcre*>(r1->flow_pattern.code), static_cast<pcre_extra*>(r1->flow_pattern.extra),
                      "r1flow|", 7, 0, PCRE_ANCHORED, ovector, 30),
            0);
  velk_patterns_to_host_order(root_, region_);
  for (const Slot& s : converted) EXPECT_TRUE(same_as_original(s)) << s.what;
}

// A pattern already in host order that carries a tables address (the
// writer's, meaningless here) is handed to the conversion all the same,
// which clears it: the address never reaches a match.
TEST_F(ByteOrder, HostOrderPatternLosesItsTablesAddress) {
  velk_rule* r1 = rule(0);
  auto* code = static_cast<unsigned char*>(r1->flow_pattern.code);
  ASSERT_EQ(magic(code), kPcreMagic);
  velk::store_le<uint64_t>(code + offsetof(velk_pcre_head, tables), 0xdead0000beefull);
  velk_patterns_to_host_order(root_, region_);
  ASSERT_EQ(velk::load_le<uint64_t>(code + offsetof(velk_pcre_head, tables)), 0u);
  EXPECT_TRUE(velk_regex_match(code, r1->flow_pattern.extra, "r1flow", 6, velk_pcre_anchored));
}

TEST_F(ByteOrder, DamagedListsEndThePass) {
  velk_rule* r1 = rule(0);
  velk_rule* r2 = rule(1);
  Slot flow = slot("rule 1 flow", r1->flow_pattern);
  make_foreign(flow.code, flow.extra);

  r2->next = r1;  // a cycle
  root_->param_patterns->next = root_->param_patterns;
  root_->fp_set.chains[0].head->next = root_->fp_set.chains[0].head;
  velk_patterns_to_host_order(root_, region_);
  EXPECT_TRUE(same_as_original(flow));

  // Records and expressions outside the region are not followed.
  r2->next = reinterpret_cast<velk_rule*>(0x1000);
  root_->param_patterns->next = reinterpret_cast<velk_param_pattern*>(0x1000);
  r1->param_matcher.pattern.code = reinterpret_cast<void*>(0x1000);
  root_->fp_set.chain_count = 1 << 30;  // its array would run past the region
  velk_patterns_to_host_order(root_, region_);
}

// Patterns already in host order are not written to: a mapped dump stays
// shared with every other process that maps it. Shown by running the pass
// over a mapping that is read-only (a store would fault).
TEST(ByteOrderMapped, HostOrderPatternsAreLeftUntouched) {
  LoaderOptsDir opts;
  const std::string path = opts / "pass.rules";
  pass_db().write(path);
  void (*release)(void*) = nullptr;
  void* region = brp_restore_mmap_dump((path + "dump").c_str(), &release);
  if (region == nullptr) GTEST_SKIP() << "the mapped dump's address is taken here";
  auto* root = static_cast<velk_global_data*>(brp_get_pointer_with_number(region, 0));
  ASSERT_NE(root, nullptr);
  const uint64_t size = brp_get_region_size(region);
  // The mapping starts a page before the region (its 32-byte header).
  auto* map = static_cast<unsigned char*>(region) - 32;
  const size_t len = size + 32;
  ASSERT_EQ(mprotect(map, len, PROT_READ), 0);
  velk_patterns_to_host_order(root, region);
  ASSERT_EQ(mprotect(map, len, PROT_READ | PROT_WRITE), 0);
  release(region);
}

}  // namespace
