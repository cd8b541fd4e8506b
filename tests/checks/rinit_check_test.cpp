// The request-start chain check over the region-dump database: only the
// request-start rules (flags value 8), tested against a name instead of a
// flow, with the same group selection and timing as the call check.
#include "tests/checks/support.h"

namespace checks_test {
namespace {

using velk::rw::FpSet;
using velk::rw::Pattern;
using velk::rw::Rule;
using velk::rw::RuleDb;

// Script tests and false-positive chains are judged against this path, not against the name passed
// to the check. It is a literal because the engine keeps the pointer, which must stay valid for as
// long as the script is set.
constexpr const char* kScript = "/var/www/site/index.php";

// Runs one request-start check and returns its record by value. The record is first filled with
// 0xA5, so a field the engine leaves unwritten shows up as garbage instead of passing as zero. The
// arguments here go level, group, log, while the engine takes log, level, group.
Verdict rinit(const char* name, int32_t level = 0, int32_t group = 0, int32_t log = 0) {
  velk_check_result r;
  std::memset(&r, 0xA5, sizeof r);
  velk_check_chain_rinit(&r, log, level, group, name);
  EXPECT_EQ(r.spare, 0);
  return Verdict::of(r);
}

// The empty-flow entry of a false-positive chain.
FpSet empty_flow_fp(const std::string& script) { return {.chains = {{script, {Pattern::text_only("A")}}}}; }

// Each row loads one rule on its own and changes one condition, so the expected outcome hangs on
// that condition alone.
TEST(RinitCheck, WhenARequestStartRuleMatches) {
  struct Row {
    const char* what;
    Rule rule;                 // id 801, flags 8 unless the row says otherwise
    FpSet global_fp;
    std::vector<std::string> targets;
    const char* name;
    bool matches;
  };
  const Rule base{.id = 801, .name = "start", .flags = 8};
  // Changes a copy of the base rule, so no row's change leaks into the next.
  auto with = [&](auto change) {
    Rule r = base;
    change(r);
    return r;
  };
  // A match needs the value 8 in the flags, a passing script test, a name that is no target, and
  // no false-positive entry for the empty flow. For example, "/srv/app/config.php" hits the target
  // "config.php" and gives no match, while "/srv/app/run.php" does match. The flags are tested as
  // bits: 9 is 8 + 1 and -8 also has that bit set, but 4 does not.
  const Row rows[] = {
      {"no script test, no set, name no target", base, {}, {"config.php"}, "/srv/app/run.php", true},
      {"null name", base, {}, {"config.php"}, nullptr, true},
      {"script test passes",
       with([](Rule& r) { r.script_kind = 1, r.script_text = "index.php"; }), {}, {}, "/x.php", true},
      {"script test fails, name no target",
       with([](Rule& r) { r.script_kind = 1, r.script_text = "admin.php"; }), {}, {}, "/x.php", false},
      {"script regex fails",
       with([](Rule& r) { r.script_kind = 2, r.script_code = "wp-admin"; }), {}, {}, "/x.php", false},
      {"name is a target", base, {}, {"config.php"}, "/srv/app/config.php", false},
      {"name is a target, mark_mode 1", with([](Rule& r) { r.mark_mode = 1; }), {}, {"config.php"},
       "/srv/app/config.php", false},
      {"global set lists the empty flow for the script", base, empty_flow_fp(kScript), {}, "/x.php", false},
      {"mark_mode 1 needs no false-positive check", with([](Rule& r) { r.mark_mode = 1; }),
       empty_flow_fp(kScript), {}, "/x.php", true},
      {"mark_mode 2 still checks", with([](Rule& r) { r.mark_mode = 2; }), empty_flow_fp(kScript), {},
       "/x.php", false},
      {"global set lists another script", base, empty_flow_fp("/var/www/other.php"), {}, "/x.php", true},
      {"global set without an empty-flow entry", base, {.chains = {{kScript, {"^e\\|"}}}}, {}, "/x.php",
       true},
      {"own set lists the empty flow", with([](Rule& r) { r.fp_set = empty_flow_fp(kScript); }), {}, {},
       "/x.php", false},
      {"own set is used instead of the global one",
       with([](Rule& r) { r.fp_set = {.chains = {{kScript, {"^e\\|"}}}}; }), empty_flow_fp(kScript), {},
       "/x.php", true},
      {"own set with chain count 0 counts as none: the global one decides",
       with([](Rule& r) { r.fp_set = empty_flow_fp(kScript), r.fp_set.chain_count = 0; }),
       empty_flow_fp(kScript), {}, "/x.php", false},
      {"own set with chain count 0 and no global set",
       with([](Rule& r) { r.fp_set = empty_flow_fp(kScript), r.fp_set.chain_count = 0; }), {}, {},
       "/x.php", true},
      {"flags 9 carry the value 8", with([](Rule& r) { r.flags = 9; }), {}, {}, "/x.php", true},
      {"negative flags carrying the value 8", with([](Rule& r) { r.flags = -8; }), {}, {}, "/x.php", true},
      {"not a request-start rule", with([](Rule& r) { r.flags = 4; }), {}, {}, "/x.php", false},
      {"flags 0", with([](Rule& r) { r.flags = 0; }), {}, {}, "/x.php", false},
  };
  for (const Row& row : rows) {
    RuleDb db;
    db.rules = {row.rule};
    // An always-on group lets the rule be reached with the helper's default group 0.
    db.groups = {{.id = 1, .always = 1, .refs = {801}}};
    db.fp_set = row.global_fp;
    db.targets = row.targets;
    // Lives for one row only: its destructor unloads the database and frees the current script, so
    // the script has to be set again after every install.
    Installed installed(db);
    ASSERT_EQ(installed.load_result(), 0) << row.what;
    set_script(kScript);
    EXPECT_EQ(rinit(row.name), row.matches ? common(801) : kNoMatch) << row.what;
  }
}

// Every request-start rule here fails its script test, so the scan never stops at a match and the
// counter ids show exactly which rules were tried.
TEST(RinitCheck, GroupSelectionLevelsAndTiming) {
  RuleDb db;
  db.rules = {
      {.id = 11, .script_kind = 1, .script_text = "admin.php", .level = 2, .flags = 8},
      {.id = 12, .flow_pattern = counted_hit(1, 's')},  // a call rule: never tried here
      {.id = 13, .script_kind = 1, .script_text = "admin.php", .flags = 8},
      {.id = 71, .script_kind = 1, .script_text = "admin.php", .flags = 8},
      {.id = 91, .script_kind = 1, .script_text = "admin.php", .flags = 8},
  };
  // Rule 13 sits in two always-on groups, yet its id is expected once. Group 0xFFFFFFFF has the
  // bit pattern of a requested -1, and the -1 row checks that this does not select rule 91.
  db.groups = {
      {.id = 1, .always = 1, .refs = {11, 12, 13}},
      {.id = 7, .refs = {71}},
      {.id = 8, .always = 1, .refs = {13}},
      {.id = 0xFFFFFFFFu, .refs = {91}},
  };
  Installed installed(db);
  ASSERT_EQ(installed.load_result(), 0);
  set_script(kScript);  // no rule's script test passes

  struct Row {
    int32_t group;
    int32_t level;
    std::vector<uint32_t> timed;
  };
  // A rule is tried when its level is at least the requested one: level 2 keeps only rule 11, and
  // level 3 leaves nothing, even with group 7 selected.
  const Row rows[] = {
      {0, 0, {11, 13}},
      {7, 0, {11, 13, 71}},
      {-1, 0, {11, 13}},
      {0, 2, {11}},
      {7, 3, {}},
  };
  for (const Row& row : rows) {
    Counters counters;
    RunCounter runs;
    EXPECT_EQ(rinit("/x.php", row.level, row.group), kNoMatch) << row.group << "/" << row.level;
    EXPECT_EQ(Counters::ids(), row.timed) << row.group << "/" << row.level;
    // Rule 12 reports its runs under callout 1, so zero proves that its expression was not even
    // executed, which a non-match alone would not show.
    EXPECT_EQ(runs.runs(1), 0);
  }
  // The call check never tries a request-start rule.
  {
    Counters counters;
    std::string flow = "s|";
    velk_check_result r;
    // Rule 11 stands before rule 12 in group 1, so its missing id shows that it was skipped, not
    // merely that the scan ended early.
    velk_check_chain(nullptr, &r, 0, "system", flow.data(), flow.size(), 0, 7);
    EXPECT_EQ(Verdict::of(r), common(12));
    EXPECT_EQ(Counters::ids(), std::vector<uint32_t>{12});
  }
}

TEST(RinitCheck, VerdictsAndNoScriptFallBack) {
  RuleDb db;
  db.rules = {
      {.id = 120001, .name = "internal start", .script_kind = 1, .script_text = "cron.php", .flags = 8},
      {.id = 90000, .name = "category start", .script_kind = 1, .script_text = "index.php", .type = 0,
       .flags = 8},
  };
  // Neither group is always on, so the group argument alone picks which rule is tried.
  db.groups = {{.id = 3, .refs = {120001}}, {.id = 4, .refs = {90000}}};
  ScriptFiles scripts;
  // This per-script rule matches any flow, even an empty one, so a fall-back at request start
  // would turn the expected non-match below into a hit on rule 5.
  scripts.rules = {{"all", {.rules = {{.id = 5, .flow_pattern = Pattern::regex("^")}}}}};
  scripts.list.entries = {{"*", "all"}};
  Installed installed(db, scripts);
  ASSERT_EQ(installed.load_result(), 0);

  set_script("/var/www/cron.php");
  EXPECT_EQ(rinit("/x.php", 0, 3), internal(120001));
  EXPECT_EQ(rinit("/x.php", 0, 4), kNoMatch) << "no per-script rules at request start";
  EXPECT_EQ(rinit("/x.php", 0, 4, 1), kLogged);
  set_script(kScript);
  EXPECT_EQ(rinit("/x.php", 0, 4), common(90000, 1));
  // The switch turns the common verdict into an internal one but leaves chain id and category as
  // they were. It is engine-wide state that unloading the rules here does not reset, hence the
  // explicit reset at the end.
  velk_set_logger_rce();
  EXPECT_EQ(rinit("/x.php", 0, 4), internal(90000, 1));
  velk_reset_logger_rce();
}

// Without any rules loaded the check still fills the whole record, and the log argument still
// yields the log verdict.
TEST(RinitCheck, NothingLoaded) {
  EXPECT_EQ(rinit("/x.php"), kNoMatch);
  EXPECT_EQ(rinit("/x.php", 0, 0, 1), kLogged);
}

}  // namespace
}  // namespace checks_test
