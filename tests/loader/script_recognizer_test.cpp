// Script default recognizer: the current script's chain first, then the "*"
// chain; the first match wins; every rule tried is timed under its id.

#include <map>
#include <string>
#include <vector>

#include "detection/script_recognizer.h"
#include "include/velk/counters.h"
#include "include/velk/script.h"
#include "include/velk/whitelist.h"
#include "tests/loader/loader_support.h"
#include "rulewriter/script_rules_writer.h"
#include "tests/support/ticking_clock.h"

namespace {

using velk::rw::Rule;
using velk::rw::ScriptList;
using velk::rw::ScriptRules;
using velk_test::LoaderOptsDir;

constexpr const char kIndex[] = "/var/www/index.php";
constexpr const char kOther[] = "/var/www/other.php";

Rule flow_rule(uint64_t id, const char* pattern) { return {.id = id, .name = "r", .flow_pattern = pattern}; }

class ScriptRecognizer : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = opts_ / "phpvelk.compiled.rules/";
    ScriptList{.entries = {{kIndex, "index"}, {"*", "all"}}}.write(dir + "autorules.slist");
    // Script chain: 11 needs "b" first, 12 and 13 both match "e".
    ScriptRules{.rules = {flow_rule(11, "^b\\|"), flow_rule(12, "^e\\|"), flow_rule(13, "^e")}}.write(
        dir + "index.srule");
    // Every script: 21 matches "e" too, 22 matches "x".
    ScriptRules{.rules = {flow_rule(21, "^e\\|"), flow_rule(22, "^x\\|")}}.write(dir + "all.srule");
    velk_load_script_rules();
    ASSERT_NE(velk_script_list, nullptr);
    velk_counter_saver_set_active(1, 1);
    velk_counter_saver_reset();
  }
  void TearDown() override {
    velk_counter_saver_reset();
    velk_counter_saver_set_active(0, 0);
    velk_set_cur_php_fname(nullptr, nullptr, 1);
    velk_reset_script_rules();
    velk_free_script_list();
  }

  // Ids with a counter record, in the order first recorded.
  std::vector<uint32_t> timed_ids() {
    std::vector<uint32_t> ids;
    int32_t it = 0;
    while (const velk_counter_item* item = velk_counter_saver_iterate(&it)) ids.push_back(item->id);
    return ids;
  }

  uint64_t recognize(const char* flow_text) {
    flow_ = flow_text;
    const velk_rule* r = velk_script_default_recognizer("eval", flow_.data(), flow_.size());
    return r != nullptr ? r->id : 0;
  }

  LoaderOptsDir opts_;
  std::string flow_;
};

struct Case {
  const char* what;
  const char* script;  // nullptr: no current script
  const char* flow;
  uint64_t expected;
  std::vector<uint32_t> tried;
};

class ScriptRecognizerCases : public ScriptRecognizer, public ::testing::WithParamInterface<Case> {};

TEST_P(ScriptRecognizerCases, FirstMatchInScriptThenStarOrder) {
  const Case& c = GetParam();
  if (c.script != nullptr) velk_set_cur_php_fname(c.script, nullptr, 1);
  EXPECT_EQ(recognize(c.flow), c.expected);
  EXPECT_EQ(timed_ids(), c.tried);
}

INSTANTIATE_TEST_SUITE_P(
    Flows, ScriptRecognizerCases,
    ::testing::Values(
        // Found in the script's chain: "*" is not walked; 13 would match too.
        Case{"script_chain_first", kIndex, "e|a|", 12, {11, 12}},
        Case{"falls_to_star", kIndex, "x|a|", 22, {11, 12, 13, 21, 22}},
        Case{"nothing", kIndex, "q|", 0, {11, 12, 13, 21, 22}},
        // A script absent from the list: only the "*" rules are tried.
        Case{"unlisted_script", kOther, "e|", 21, {21}},
        // No current script pointer: neither chain is asked for.
        Case{"no_script", nullptr, "e|", 0, {}}),
    [](const auto& info) { return std::string(info.param.what); });

// One clock read per rule tried and one per chain walked; each rule's total
// is one tick, as a read before and after it records.
TEST_F(ScriptRecognizer, TimesEachRuleWithOneClockRead) {
  velk_set_cur_php_fname(kIndex, nullptr, 1);
  velk_test::TickingClock clock;
  EXPECT_EQ(recognize("x|"), 22u);  // 11, 12, 13 in the script chain, then 21, 22
  EXPECT_EQ(clock.reads(), 5u + 2u);
  int32_t it = 0;
  int items = 0;
  while (const velk_counter_item* item = velk_counter_saver_iterate(&it)) {
    EXPECT_EQ(item->total, velk_test::TickingClock::kTick) << item->id;
    ++items;
  }
  EXPECT_EQ(items, 5);
}

TEST_F(ScriptRecognizer, RepeatedCallsKeepAnsweringFromTheCache) {
  velk_set_cur_php_fname(kIndex, nullptr, 1);
  EXPECT_EQ(recognize("e|"), 12u);
  velk_free_queue();
  EXPECT_EQ(recognize("x|"), 22u);
  EXPECT_EQ(recognize("e|"), 12u);
}

}  // namespace
