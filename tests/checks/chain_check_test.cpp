// The chain check made on every hooked call: group selection, the level and
// request-start filters, timing of every rule tried, the per-script
// fall-back and the verdicts.
#include "tests/checks/support.h"
#include "tests/support/ticking_clock.h"

namespace checks_test {
namespace {

using velk::rw::Group;
using velk::rw::Rule;
using velk::rw::RuleDb;
using velk::rw::ScriptList;
using velk::rw::ScriptRules;

// Runs velk_check_chain on a copy of flow as the host does (level, group),
// function "system".
Verdict check(const std::string& flow, int32_t level = 0, int32_t group = 0, int32_t log = 0) {
  std::string buf = flow;
  velk_check_result r;
  std::memset(&r, 0xA5, sizeof r);  // the check must clear what it does not set
  velk_check_chain(nullptr, &r, log, "system", buf.data(), buf.size(), level, group);
  EXPECT_EQ(r.spare, 0);
  if (r.result == 0) {
    EXPECT_EQ(r.message, nullptr);
  }
  return Verdict::of(r);
}

// Groups laid out to tell the selections apart. No rule matches the flows
// used here; callout n counts the runs of rule n's flow pattern.
//   group 1 (always):      101 (level 2), 102 (level 3), 103 (flags 8), 104
//   group 7:               701
//   group 9 (always):      104 again
//   group 0:               1
//   group 0xFFFFFFFF:      900  (what -1 would name if ids were signed)
RuleDb selection_db() {
  RuleDb db;
  db.rules = {
      {.id = 101, .flow_pattern = counted_miss(1), .level = 2},
      {.id = 102, .flow_pattern = counted_miss(2), .level = 3},
      {.id = 103, .flow_pattern = counted_miss(3), .flags = 8},
      {.id = 104, .flow_pattern = counted_miss(4)},
      {.id = 701, .flow_pattern = counted_miss(7)},
      {.id = 1, .flow_pattern = counted_miss(10)},
      {.id = 900, .flow_pattern = counted_miss(9)},
  };
  db.groups = {
      {.id = 1, .name = "main", .always = 1, .refs = {101, 102, 103, 104}},
      {.id = 7, .name = "seven", .refs = {701}},
      {.id = 9, .name = "nine", .always = 1, .refs = {104}},
      {.id = 0, .name = "zero", .refs = {1}},
      {.id = 0xFFFFFFFFu, .name = "all ones", .refs = {900}},
  };
  return db;
}

TEST(ChainCheck, GroupSelectionLevelFilterAndTiming) {
  Installed installed(selection_db());
  ASSERT_EQ(installed.load_result(), 0);
  set_script("/var/www/index.php");

  struct Row {
    const char* what;
    int32_t group;
    int32_t level;
    std::vector<uint32_t> timed;    // counter ids, first-recorded order
    std::map<int, int> runs;        // callout -> runs of that rule
  };
  const Row rows[] = {
      {"group 0: the always groups only", 0, 0, {101, 102, 104}, {{1, 1}, {2, 1}, {4, 2}}},
      {"group 7 besides the always groups", 7, 0, {101, 102, 104, 701},
       {{1, 1}, {2, 1}, {4, 2}, {7, 1}}},
      {"group 9 is always walked, once", 9, 0, {101, 102, 104}, {{4, 2}}},
      {"a negative id names no group", -1, 0, {101, 102, 104}, {{9, 0}}},
      {"an id no group has", 5, 0, {101, 102, 104}, {}},
      {"level 3 skips level 2, keeps level 3", 0, 3, {102}, {{1, 0}, {2, 1}, {4, 0}}},
      {"level above every rule", 7, 4, {}, {{1, 0}, {2, 0}, {4, 0}, {7, 0}}},
      {"negative level", 0, -5, {101, 102, 104}, {{1, 1}}},
  };
  for (const Row& row : rows) {
    Counters counters;
    RunCounter runs;
    EXPECT_EQ(check("s|e|", row.level, row.group), kNoMatch) << row.what;
    EXPECT_EQ(Counters::ids(), row.timed) << row.what;
    for (const auto& [n, expected] : row.runs) EXPECT_EQ(runs.runs(n), expected) << row.what << ", callout " << n;
    // Never tried: the request-start rule, group 0's rule and the all-ones group.
    EXPECT_EQ(runs.runs(3), 0) << row.what;
    EXPECT_EQ(runs.runs(10), 0) << row.what;
    EXPECT_EQ(runs.runs(9), 0) << row.what;
  }
}

// Each try is timed from the end of the one before: one clock read per try
// (and one to start), with every total what a read before and after each
// try records. Rule 104 is referenced from two walked groups.
TEST(ChainCheck, CountersReadTheClockOncePerTry) {
  Installed installed(selection_db());
  ASSERT_EQ(installed.load_result(), 0);
  set_script("/var/www/index.php");
  Counters counters;
  velk_test::TickingClock clock;
  EXPECT_EQ(check("s|e|", 0, 7), kNoMatch);
  const std::map<uint32_t, uint64_t> expected = {{101, 1}, {102, 1}, {104, 2}, {701, 1}};
  std::map<uint32_t, uint64_t> totals;
  int32_t it = 0;
  while (const velk_counter_item* item = velk_counter_saver_iterate(&it)) totals[item->id] = item->total;
  for (auto& [id, ticks] : totals) ticks /= velk_test::TickingClock::kTick;
  EXPECT_EQ(totals, expected);
  EXPECT_EQ(clock.reads(), 5u + 1u);
}

TEST(ChainCheck, CountersOffRecordNothing) {
  Installed installed(selection_db());
  ASSERT_EQ(installed.load_result(), 0);
  velk_counter_saver_set_active(1, 0);
  RunCounter runs;
  EXPECT_EQ(check("s|", 0, 7), kNoMatch);
  EXPECT_EQ(runs.runs(4), 2) << "the rules are still tried";
  EXPECT_EQ(velk_counter_saver_get_items(), 0);
  velk_counter_saver_set_active(0, 0);
}

TEST(ChainCheck, FirstMatchEndsTheWholeCheck) {
  RuleDb db;
  db.rules = {
      {.id = 11, .name = "first", .flow_pattern = counted_miss(1)},
      {.id = 12, .name = "eval after system", .flow_pattern = counted_hit(2, 'e')},
      {.id = 13, .name = "also eval", .flow_pattern = counted_hit(3, 'e')},
      {.id = 14, .name = "later group", .flow_pattern = counted_hit(4, 'e')},
  };
  db.groups = {{.id = 1, .always = 1, .refs = {11, 12, 13}}, {.id = 2, .always = 1, .refs = {14}}};
  Installed installed(db);
  ASSERT_EQ(installed.load_result(), 0);
  set_script("/var/www/index.php");

  Counters counters;
  RunCounter runs;
  std::string flow = "e|s|";
  velk_check_result r;
  velk_check_chain(nullptr, &r, 0, nullptr, flow.data(), flow.size(), 0, 0);
  EXPECT_EQ(Verdict::of(r), common(12));
  ASSERT_NE(r.rule_name, nullptr);
  EXPECT_STREQ(r.rule_name, "eval after system");
  EXPECT_EQ(Counters::ids(), (std::vector<uint32_t>{11, 12})) << "the matching rule is timed too";
  EXPECT_EQ(runs.runs(3), 0);
  EXPECT_EQ(runs.runs(4), 0);

  // The flow length bounds what the rule sees.
  flow = "e|s|";
  velk_check_chain(nullptr, &r, 0, "system", flow.data(), 1, 0, 0);
  EXPECT_EQ(Verdict::of(r), kNoMatch);
}

TEST(ChainCheck, VerdictsAndCategories) {
  RuleDb db;
  db.rules = {
      {.id = 79999, .name = "plain", .flow_pattern = "^a\\|"},
      {.id = 80000, .name = "category range", .flow_pattern = "^b\\|"},
      {.id = 50, .name = "type 1", .flow_pattern = "^c\\|", .type = 1},
      {.id = 119999, .name = "last common", .flow_pattern = "^d\\|"},
      {.id = 120000, .name = "internal", .flow_pattern = "^e\\|"},
      {.id = 0x100000000ull + 7, .name = "wide id", .flow_pattern = "^f\\|"},
  };
  db.groups = {{.id = 1, .always = 1, .refs = {79999, 80000, 50, 119999, 120000, 0x100000007ull}}};
  Installed installed(db);
  ASSERT_EQ(installed.load_result(), 0);
  set_script("/var/www/index.php");

  struct Row {
    std::string flow;
    int32_t log;
    Verdict expected;
  };
  const Row rows[] = {
      {"a|", 0, common(79999, 0)},
      {"b|", 0, common(80000, 1)},
      {"c|", 0, common(50, 1)},
      {"d|", 0, common(119999, 1)},
      {"e|", 0, internal(120000, 0)},
      {"e|", 1, internal(120000, 0)},      // a match is never logged
      {"f|", 0, common(7, 0)},             // low 32 bits; the wide id is in no range
      {"z|", 0, kNoMatch},
      {"z|", 1, kLogged},
      {"", 1, kLogged},
  };
  for (const Row& row : rows) EXPECT_EQ(check(row.flow, 0, 0, row.log), row.expected) << row.flow;

  velk_set_logger_rce();
  EXPECT_EQ(check("a|"), internal(79999, 0)) << "RCE-logger mode";
  EXPECT_EQ(check("z|", 0, 0, 1), kLogged) << "RCE-logger mode changes no non-match";
  velk_reset_logger_rce();
  EXPECT_EQ(check("a|"), common(79999, 0));
}

TEST(ChainCheck, NothingLoaded) {
  EXPECT_EQ(check("s|"), kNoMatch);
  EXPECT_EQ(check("s|", 0, 0, 1), kLogged);
}

// Per-script fall-back: the script's rule file, then the "*" file.
class ChainCheckScripts : public testing::Test {
 protected:
  static RuleDb group_db() {
    RuleDb db;
    db.rules = {{.id = 10, .name = "group rule", .flow_pattern = counted_hit(1, 'g')}};
    db.groups = {{.id = 1, .always = 1, .refs = {10}}};
    return db;
  }
  static ScriptFiles scripts() {
    ScriptFiles f;
    f.rules = {
        {"index", ScriptRules{.rules = {{.id = 201, .name = "index miss", .flow_pattern = counted_miss(2)},
                                        {.id = 202, .name = "index hit", .flow_pattern = counted_hit(3, 's')},
                                        {.id = 130000, .name = "index internal", .flow_pattern = "^i\\|"}}}},
        {"all", ScriptRules{.rules = {{.id = 301, .name = "any script s", .flow_pattern = counted_hit(4, 's')},
                                      {.id = 302, .name = "any script x", .flow_pattern = "^x\\|",
                                       .type = 1}}}},
    };
    f.list.entries = {{"/var/www/index.php", "index"}, {"*", "all"}};
    return f;
  }
};

TEST_F(ChainCheckScripts, FallBackAfterTheGroups) {
  Installed installed(group_db(), scripts());
  ASSERT_EQ(installed.load_result(), 0);
  set_script("/var/www/index.php");

  {
    Counters counters;
    RunCounter runs;
    EXPECT_EQ(check("g|"), common(10)) << "a group rule wins; no script rule is tried";
    EXPECT_EQ(runs.runs(2), 0);
    EXPECT_EQ(Counters::ids(), std::vector<uint32_t>{10});
  }
  {
    Counters counters;
    RunCounter runs;
    EXPECT_EQ(check("s|"), common(202)) << "the script's chain before the \"*\" chain";
    EXPECT_EQ(runs.runs(4), 0);
    EXPECT_EQ(Counters::ids(), (std::vector<uint32_t>{10, 201, 202}));
  }
  EXPECT_EQ(check("i|"), internal(130000));
  EXPECT_EQ(check("x|"), common(302, 1)) << "the \"*\" chain";
  EXPECT_EQ(check("q|"), kNoMatch);
  EXPECT_EQ(check("q|", 0, 0, 1), kLogged);

  // A script the list does not name: only the "*" rules.
  set_script("/var/www/other.php");
  {
    RunCounter runs;
    EXPECT_EQ(check("s|"), common(301));
    EXPECT_EQ(runs.runs(3), 0);
  }
  // No current script: no per-script rules at all.
  velk_free_cur_php_fname();
  EXPECT_EQ(check("s|"), kNoMatch);
}

TEST_F(ChainCheckScripts, ScriptRulesWithoutADatabase) {
  // Only script files installed: the loader finds no database (result 2),
  // and the check has no groups and no script list.
  Installed installed;
  write_script_files(installed.dir(), scripts());
  EXPECT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_NO_REGION);
  set_script("/var/www/index.php");
  EXPECT_EQ(check("s|"), kNoMatch);
}

}  // namespace
}  // namespace checks_test
