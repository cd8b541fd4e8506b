// The rule match, step by step: each row is one rule written with the rule
// writer, restored from its file, and matched against one call.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "context/exclude.h"
#include "tests/detection/db_fixture.h"
#include "detection/detection.h"
#include "rulewriter/config_writer.h"

namespace fs = std::filesystem;
using velk::rw::FpChain;
using velk::rw::FpSet;
using velk::rw::Matcher;
using velk::rw::Pattern;
using velk::rw::Rule;
using velk::rw::RuleDb;
using velk_test::LoadedDb;
using velk_test::set_script;
using velk_test::TempDir;

namespace {

// Runs velk_default_recognizer_rule_match on rules that have been through a written and reloaded
// database, and checks both the returned verdict and the flow buffer, which a match may change in
// place. Most tests are tables: run_table puts the rows' rules into one database, loads it once,
// then sets up and plays one call per row. Rules that depend on danger marks or the exclude list
// need files on disk, so a fixture builds those and its test has a loop of its own. Script name,
// parameter slots, mark directory and exclude list reach the match as engine state, not as
// arguments, so they have to be set before the call and cleared afterwards.
constexpr const char* kScript = "/var/www/site/index.php";

// Keeps the source text but overrides the stored size, so a row can hold a pattern that has text
// and yet counts as absent: sized("a\\|", 0) would fit the flow "a|b|" by its text, but the row
// expects 0.
Pattern sized(const char* source, int32_t size) {
  Pattern p(source);
  p.size = size;
  return p;
}

// The defaults make {} a usable call: no parameters, a script, function "f" and flow "a|b|".
// Designated initialisers must follow declaration order, so a row may give .args before .flow but
// not after it, and reordering these fields breaks the tables.
struct Call {
  std::vector<std::string> args = {};
  std::string script = kScript;
  const char* function = "f";
  std::string flow = "a|b|";
};

// Rows are filled by position, with marked last and defaulted so that most can leave it out. It is
// independent of expected: a row may expect 0 and still a marked flow, when the refusal comes
// after the marking.
struct Row {
  const char* what;
  Rule rule;
  Call call;
  int expected;
  bool marked = false;  // the flow's first character upper-cased afterwards
};

// Matches every row's rule (ids 1, 2, ... in row order) against its call.
void run_table(const std::vector<Row>& rows, RuleDb db = {}) {
  // Declared before the loaded database, so it is destroyed after it and the directory outlives
  // everything loaded from it.
  TempDir tmp;
  for (size_t i = 0; i < rows.size(); ++i) {
    // db is the caller's copy, taken by value, so adding rules here leaves the caller's targets
    // and false-positive set as they were. Ids start at 1: row 0 becomes rule 1, and the second
    // loop finds it again with i + 1.
    db.rules.push_back(rows[i].rule);
    db.rules.back().id = i + 1;
  }
  LoadedDb loaded(db, tmp);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // Slots survive from one call to the next, so each row starts from none. Arguments are then
    // added with their full size, which keeps embedded NUL bytes: std::string("ab\0\0", 4) is
    // recorded as four bytes, not two.
    velk_test::set_params({});
    for (const std::string& a : row.call.args) velk_add_func_param_new(a.c_str(), a.size());
    // An empty script string ends up as a null name in set_script, which is how a row asks for a
    // call without a script.
    set_script(row.call.script.c_str());
    // The match receives a writable pointer and may upper-case the first character, so it works on
    // a copy and the row's own text stays available for the comparison below.
    std::string flow = row.call.flow;
    const int got = velk_default_recognizer_rule_match(loaded.rule(i + 1), flow.data(), flow.size(),
                                                       row.call.function);
    EXPECT_EQ(got, row.expected) << row.what;
    // Checked for refused rows too, so a row that expects 0 and is not marked also proves that
    // nothing was written before the refusal. For a marked row "a|b|" has to come back as "A|b|",
    // with no other byte changed.
    std::string want_flow = row.call.flow;
    if (row.marked && !want_flow.empty()) want_flow[0] = static_cast<char>(toupper(want_flow[0]));
    EXPECT_EQ(flow, want_flow) << row.what;
  }
  // The engine state outlives this function, so the script and the slots are cleared for whichever
  // test runs next.
  set_script(nullptr);
  velk_free_func_params_new();
}

// Each group of rows isolates one step. Rows for later steps use flow pattern "a", which fits the
// default flow "a|b|", so the field under test decides the verdict. The order shows where two
// steps meet: in the last row mark_mode is 1 but the suffix test fails for want of parameters, and
// the flow has to stay "a|b|", so marking comes after that test.
TEST(RuleMatch, StepOrder) {
  const std::vector<Row> rows = {
      // Presence gate and flow test.
      {"no flow pattern", {.flow_pattern = {}}, {}, 0},
      {"flow pattern of size 0", {.flow_pattern = sized("a\\|", 0)}, {}, 0},
      {"flow pattern matches", {.flow_pattern = "a\\|"}, {}, 1},
      {"flow pattern is anchored", {.flow_pattern = "b\\|"}, {}, 0},
      {"pattern with ten groups overflows the vector",
       {.flow_pattern = "(a)(\\|)()()()()()()()()"}, {}, 0},
      {"nine groups still fit", {.flow_pattern = "(a)(\\|)()()()()()()()"}, {}, 1},
      {"a size-0 pattern is no gate for a literal rule",
       {.flow_pattern = {}, .literal = "a|", .flow_match = 1}, {}, 1},
      {"literal prefix", {.literal = "a|b", .flow_match = 1}, {}, 1},
      {"literal cut by its length", {.literal = "a|zz", .literal_len = 2, .flow_match = 1}, {}, 1},
      {"literal that is the whole flow", {.literal = "a|b|", .flow_match = 1}, {}, 1},
      {"literal one longer than the flow", {.literal = "a|b|c", .flow_match = 1}, {}, 0},
      {"literal longer than the flow", {.literal = "a|b|c|", .flow_match = 1}, {}, 0},
      {"empty literal", {.literal = "", .flow_match = 1}, {}, 0},
      {"no literal", {.flow_match = 1}, {}, 0},
      {"literal elsewhere in the flow", {.literal = "b|", .flow_match = 1}, {}, 0},
      {"first character", {.first_char = 'a', .flow_match = 2}, {}, 1},
      {"other first character", {.first_char = 'b', .flow_match = 7}, {}, 0},

      // Mail rules answer with the heuristic, unmarked, whatever else they hold.
      {"mail rule for mail",
       {.flow_pattern = "a", .mark_mode = 1, .mail_check = 1, .use_targets = 1, .targets = {"zzzzz"}},
       {.function = "mail"}, 1},
      {"mail rule, no mail port",
       {.flow_pattern = "a", .mark_mode = 2, .mail_check = 1},
       {.args = {"h", "26"}, .function = "fsockopen"}, 0},
      {"mail rule skips the script test",
       {.flow_pattern = "a", .script_kind = 1, .script_text = ".inc", .mail_check = 1},
       {.function = "mail"}, 1},

      // Script name.
      {"script suffix", {.flow_pattern = "a", .script_kind = 1, .script_text = ".php"}, {}, 1},
      {"script suffix, other script",
       {.flow_pattern = "a", .script_kind = 1, .script_text = ".inc"}, {}, 0},
      {"script suffix, no script",
       {.flow_pattern = "a", .script_kind = 1, .script_text = ".php"}, {.script = ""}, 0},
      {"script suffix longer than the name",
       {.flow_pattern = "a", .script_kind = 1, .script_text = "/long/var/www/site/index.php"}, {}, 0},
      {"script expression", {.flow_pattern = "a", .script_kind = 2, .script_code = "site/"}, {}, 1},
      {"script expression, no match",
       {.flow_pattern = "a", .script_kind = 2, .script_code = "admin"}, {}, 0},
      {"script expression of size 0",
       {.flow_pattern = "a", .script_kind = 2, .script_code = sized("site", 0)}, {}, 0},

      // Parameter suffix.
      {"suffix on a later slot", {.flow_pattern = "a", .param_suffix = ".php"}, {.args = {"x", "/t/a.php"}}, 1},
      {"suffix, no parameters", {.flow_pattern = "a", .param_suffix = ".php"}, {}, 0},
      {"suffix not at the end", {.flow_pattern = "a", .param_suffix = ".php"}, {.args = {"a.phpx"}}, 0},
      {"suffix of length 0 is no test",
       {.flow_pattern = "a", .param_suffix = ".php", .param_suffix_len = 0}, {}, 1},

      // Parameter matcher.
      {"prefix on any slot", {.flow_pattern = "a", .param_matcher = Matcher::prefix("http")},
       {.args = {"x", "http://h"}}, 1},
      {"prefix, positive flags: slot 0 only",
       {.flow_pattern = "a", .param_matcher = Matcher::prefix("http"), .flags = 4},
       {.args = {"x", "http://h"}}, 0},
      {"prefix, positive flags, slot 0",
       {.flow_pattern = "a", .param_matcher = Matcher::prefix("http"), .flags = 4},
       {.args = {"http://h", "x"}}, 1},
      {"prefix longer than every slot", {.flow_pattern = "a", .param_matcher = Matcher::prefix("http")},
       {.args = {"htt"}}, 0},
      // A text_len beyond the argument's recorded length refuses, even when
      // the bytes compared would agree; NUL bytes within it count.
      {"prefix length beyond the argument",
       {.flow_pattern = "a", .param_matcher = {.kind = 1, .text_len = 4, .pattern = Pattern::text_only("ab")}},
       {.args = {"ab"}}, 0},
      {"prefix length within NUL padding",
       {.flow_pattern = "a", .param_matcher = {.kind = 1, .text_len = 4, .pattern = Pattern::text_only("ab")}},
       {.args = {std::string("ab\0\0", 4)}}, 1},
      {"prefix, no parameters", {.flow_pattern = "a", .param_matcher = Matcher::prefix("http")}, {}, 0},
      {"expression anywhere", {.flow_pattern = "a", .param_matcher = Matcher::regex("evil")},
       {.args = {"xevilx"}}, 1},
      {"expression, no match", {.flow_pattern = "a", .param_matcher = Matcher::regex("evil")},
       {.args = {"good"}}, 0},
      {"matcher of no kind", {.flow_pattern = "a", .param_matcher = {.kind = 3, .pattern = "zz"}}, {}, 1},
      {"suffix and matcher on different slots",
       {.flow_pattern = "a", .param_matcher = Matcher::prefix("http"), .param_suffix = ".php"},
       {.args = {"http://x", "a.php"}}, 1},

      // Slot matchers.
      {"slot 0 matcher", {.flow_pattern = "a", .param0_matcher = Matcher::prefix("/etc")},
       {.args = {"/etc/passwd"}}, 1},
      {"slot 0 matcher on slot 1 only", {.flow_pattern = "a", .param0_matcher = Matcher::prefix("/etc")},
       {.args = {"x", "/etc/passwd"}}, 0},
      {"slot 1 matcher", {.flow_pattern = "a", .param1_matcher = Matcher::regex("^r")},
       {.args = {"f", "rb"}}, 1},
      {"slot 1 matcher, one parameter", {.flow_pattern = "a", .param1_matcher = Matcher::regex("^r")},
       {.args = {"r"}}, 0},

      // Function names.
      {"function listed", {.flow_pattern = "a", .func_names = {{"system", "exec"}}, .use_func_names = 1},
       {.function = "exec"}, 1},
      {"function not listed", {.flow_pattern = "a", .func_names = {{"system", "exec"}}, .use_func_names = 1},
       {.function = "eval"}, 0},
      {"no function name", {.flow_pattern = "a", .func_names = {{"exec"}}, .use_func_names = 1},
       {.function = nullptr}, 0},
      {"no function map", {.flow_pattern = "a", .use_func_names = 1}, {.function = "exec"}, 0},
      {"function map unused", {.flow_pattern = "a", .func_names = {{"exec"}}}, {.function = "eval"}, 1},

      // The rule's own targets; a hit marks the flow.
      {"target hit marks", {.flow_pattern = "a", .use_targets = 1, .targets = {"conf.php"}},
       {.args = {"x", "../conf.php"}}, 1, true},
      {"no target", {.flow_pattern = "a", .use_targets = 1, .targets = {"conf.php"}},
       {.args = {"other.php"}}, 0},
      {"four bytes are never a target", {.flow_pattern = "a", .use_targets = 1, .targets = {"conf"}},
       {.args = {"conf"}}, 0},
      {"five bytes are", {.flow_pattern = "a", .use_targets = 1, .targets = {"conf"}},
       {.args = {"xconf"}}, 1, true},
      {"targets, no parameters", {.flow_pattern = "a", .use_targets = 1, .targets = {"conf"}}, {}, 0},

      // Marking.
      {"mark mode 1", {.flow_pattern = "a", .mark_mode = 1}, {}, 1, true},
      {"mark mode 2", {.flow_pattern = "a", .mark_mode = 2}, {}, 1, true},
      {"mark on a refused rule does not happen",
       {.flow_pattern = "a", .mark_mode = 1, .param_suffix = ".php"}, {}, 0},
  };
  // Runs with a default database, without targets or false-positive set, so a refusal here can
  // only come from the rule's own fields and the call.
  run_table(rows);
}

// Argument-matcher verdicts are kept per expression and argument bytes:
// asked again, in any order, each call still gets its own answer, also for
// texts that differ only after a NUL byte or beyond the kept length, and a
// new database's expressions are never answered from the old one's.
TEST(RuleMatch, MatcherVerdictsFollowTheTextAndTheDatabase) {
  // The two padded texts are both 2004 bytes long and agree in their first 2000, so they can only
  // be told apart by the last four.
  const std::string pad(2000, 'x');
  // The number says whether "evil" matches. The explicit length 9 is needed because the text holds
  // a NUL: built from the plain literal, both strings would stop at "/srv" and be the same.
  const std::vector<std::pair<std::string, int>> calls = {
      {"/srv/www/a.php", 0}, {"/srv/www/evil.php", 1}, {std::string("/srv\0evil", 9), 1},
      {std::string("/srv\0good", 9), 0}, {pad + "evil", 1}, {pad + "good", 0}, {"evi", 0}, {"", 0}};
  // Both passes use rule id 1 and the same texts, and only the expression changes. A verdict left
  // over from the first database would show at once: "/srv/www/evil.php" is 1 under "evil" and has
  // to be 0 under "good".
  for (const char* source : {"evil", "good"}) {
    TempDir tmp;
    RuleDb db;
    Rule r{.flow_pattern = "a", .param_matcher = Matcher::regex(source)};
    r.id = 1;
    db.rules.push_back(r);
    LoadedDb loaded(db, tmp);
    set_script(kScript);
    // The first round asks each text for the first time; the later two ask again after all the
    // others have been asked in between, so a kept verdict that was overwritten or mixed up would
    // surface.
    for (int round = 0; round < 3; ++round) {
      for (const auto& [arg, evil] : calls) {
        velk_test::set_params({});
        velk_add_func_param_new(arg.data(), arg.size());
        // Built anew for each call because the match takes a writable buffer.
        std::string flow = "a|";
        const bool want_evil = std::string(source) == "evil";
        // For "good" the expectation is worked out from the text. std::string::find looks past NUL
        // bytes, so "/srv\0good" gives 1, just as the matcher has to see all nine recorded bytes.
        const int expected = want_evil ? evil
                             : arg.find("good") != std::string::npos ? 1 : 0;
        EXPECT_EQ(velk_default_recognizer_rule_match(loaded.rule(1), flow.data(), flow.size(), "f"), expected)
            << source << " on " << arg.size() << " bytes, round " << round;
      }
    }
    set_script(nullptr);
    velk_free_func_params_new();
  }
}

// When several bits are set, one of them decides: 2 comes before 1, and 1 before 4. Flags 1 refuse
// fopen with "r" but flags 3 accept it, so bit 1 is not consulted once bit 2 is set. Likewise
// flags 4 refuse a target parameter while flags 5 accept it from a plain script, as flags 1 do.
TEST(RuleMatch, FlagPrecedence) {
  // Targets of the database: conf.php. A relative parameter that does not
  // exist is looked up as given.
  RuleDb db;
  // These targets belong to the database, not to a rule. Unlike a hit on a rule's own targets, a
  // hit here leaves the flow unmarked: no row sets marked, and run_table compares the flow each
  // time.
  db.targets = {"conf.php"};
  const std::string target = "../conf.php", plain = "../page.html";
  // This script name itself ends with the target conf.php. Under flag 1 a target parameter is
  // refused only if the script is a target too or is absent, so the rows need one script of each
  // sort.
  const std::string target_script = "/var/www/conf.php";
  auto flagged = [](int32_t flags) { return Rule{.flow_pattern = "a", .flags = flags}; };
  // For flags 1 the read modes are exactly "r" and "rb"; "r+", "rt" and "R" do not count, while
  // the function name is compared as a prefix, so "fopen_x" is treated like fopen.
  // velk_check_open_read, tested in targets_test.cpp, draws these lines differently, so the two
  // tables must not be aligned with each other.
  const std::vector<Row> rows = {
      {"2: a target parameter refuses", flagged(2), {.args = {target}}, 0},
      {"2: no target", flagged(2), {.args = {plain}}, 1},
      {"2 over 1: read fopen is not refused", flagged(3), {.args = {plain, "r"}, .function = "fopen"}, 1},
      {"2 over 4: read fopen is not refused", flagged(6), {.args = {plain, "rb"}, .function = "fopen"}, 1},
      {"1: fopen r", flagged(1), {.args = {plain, "r"}, .function = "fopen"}, 0},
      {"1: fopen rb", flagged(1), {.args = {plain, "rb"}, .function = "fopen"}, 0},
      {"1: fopen r+", flagged(1), {.args = {plain, "r+"}, .function = "fopen"}, 1},
      {"1: fopen rt", flagged(1), {.args = {plain, "rt"}, .function = "fopen"}, 1},
      {"1: fopen R", flagged(1), {.args = {plain, "R"}, .function = "fopen"}, 1},
      {"1: fopen with one parameter", flagged(1), {.args = {"r"}, .function = "fopen"}, 1},
      {"1: any name starting with fopen", flagged(1), {.args = {plain, "r"}, .function = "fopen_x"}, 0},
      {"1: read mode of another function", flagged(1), {.args = {plain, "r"}, .function = "popen"}, 1},
      {"1: target from a plain script", flagged(1), {.args = {target}}, 1},
      {"1: target from a target script", flagged(1), {.args = {target}, .script = target_script}, 0},
      {"1: target without a script", flagged(1), {.args = {target}, .script = ""}, 0},
      {"1: no target from a target script", flagged(1), {.args = {plain}, .script = target_script}, 1},
      {"1 over 4: target from a plain script", flagged(5), {.args = {target}}, 1},
      {"4: fopen rb", flagged(4), {.args = {plain, "rb"}, .function = "fopen"}, 0},
      {"4: fopen w", flagged(4), {.args = {plain, "w"}, .function = "fopen"}, 1},
      {"4: a target parameter", flagged(4), {.args = {target}}, 0},
      {"4: no target", flagged(4), {.args = {plain}}, 1},
      {"8 alone is never matched here", flagged(8), {.args = {plain}}, 0},
      {"8 with 4 follows 4", flagged(12), {.args = {plain}}, 1},
      {"16 alone refuses", flagged(16), {}, 0},
      {"negative flags are no flags", flagged(-1), {.args = {target, "r"}, .function = "fopen"}, 1},
  };
  run_table(rows, db);
}

// The false-positive check is the last word on a rule that has already matched. It uses the rule's
// own set if there is one, otherwise the database's, and it reads the flow as it stands after
// marking.
TEST(RuleMatch, FalsePositives) {
  // The global set knows flows of index.php; rule 2 has a set of its own.
  RuleDb db;
  // The script keys are partial names: "index.php" here and "site/index.php" in the rule's own set
  // both apply to kScript, while /var/www/site/x.php falls under neither and passes unchecked.
  db.fp_set = {.chains = {{"index.php", {"a\\|b", "A"}}, {"other.php", {"a"}}}};
  // Does not fit the default flow, so a rule with this set accepts "a|b|", which the global set
  // would refuse. That shows the own set replaces the global one and is not added to it.
  const FpSet own = {.chains = {{"site/index.php", {"x\\|"}}}};
  // Fits the flow before and after marking, so the verdict depends only on whether the check runs
  // at all: mark mode 1 gives 1 because it is skipped, mark mode 2 gives 0.
  const FpSet any_a = {.chains = {{"index.php", {"[Aa]"}}}};
  // The entries are there but the count says none. The count decides, so the rule is treated as
  // having no set and the global one refuses it.
  const FpSet own_empty = {.chains = {{"index.php", {"x\\|"}}}, .chain_count = 0};
  // A refusal does not undo the mark. In the "refused after marking" row the flow "x|" passes
  // pattern "x", becomes "X|", then fits the set's entry "X": the result is 0 and the buffer stays
  // "X|", so a caller may not take 0 to mean an unchanged flow.
  const std::vector<Row> rows = {
      {"global entry refuses", {.flow_pattern = "a"}, {}, 0},
      {"global entry does not match", {.flow_pattern = "a"}, {.flow = "a|c|"}, 1},
      {"own set replaces the global one", {.flow_pattern = "a", .fp_set = own}, {}, 1},
      {"own set refuses", {.flow_pattern = "x", .fp_set = own}, {.flow = "x|y|"}, 0},
      {"own set of count 0: the global one", {.flow_pattern = "a", .fp_set = own_empty}, {}, 0},
      {"script not in the set", {.flow_pattern = "a"}, {.script = "/var/www/site/x.php"}, 1},
      {"empty-flow entry and the empty flow", {.flow_pattern = ""}, {.flow = ""}, 0},
      {"empty-flow entry and another flow", {.flow_pattern = "c"}, {.flow = "c|"}, 1},
      {"mark mode 1 skips the check", {.flow_pattern = "a", .mark_mode = 1, .fp_set = any_a}, {}, 1, true},
      {"mark mode 2 runs it", {.flow_pattern = "a", .mark_mode = 2, .fp_set = any_a}, {}, 0, true},
      // The entries see the marked flow: "a\\|b" no longer matches "A|b|".
      {"marking comes before the check", {.flow_pattern = "a", .mark_mode = 2}, {}, 1, true},
      // A refusal after marking leaves the mark.
      {"refused after marking", {.flow_pattern = "x", .mark_mode = 2, .fp_set = {.chains = {{"index.php", {"X"}}}}},
       {.flow = "x|"}, 0, true},
      {"refused after a target hit",
       {.flow_pattern = "x", .use_targets = 1, .targets = {"conf.php"}, .fp_set = {.chains = {{"index.php", {"X"}}}}},
       {.args = {"/etc/conf.php"}, .flow = "x|"}, 0, true},
  };
  run_table(rows, db);
}

TEST(RuleMatch, NoGlobalFalsePositiveSet) {
  // The same rule and call give 0 in FalsePositives, where the global set holds a fitting entry,
  // so the 1 here comes from having no set.
  run_table({{"nothing to check against", {.flow_pattern = "a"}, {}, 1}});
}

// Mark mode 1 makes the flow a witness: had the white-list been consulted only after marking, the
// refused call would leave "A|b|" behind.
TEST(RuleMatch, WhiteListedRuleLeavesTheFlowUntouched) {
  TempDir tmp;
  RuleDb db;
  db.rules = {{.id = 77, .flow_pattern = "a", .mark_mode = 1}};
  LoadedDb loaded(db, tmp);
  // Ties id 77 to this one script path; the same rule called from another script is unaffected, as
  // the second half of the test shows.
  loaded.read_whitelist(tmp, {velk::rw::WlRecord(kScript, {77})});
  velk_free_func_params_new();

  set_script(kScript);
  std::string flow = "a|b|";
  EXPECT_EQ(velk_default_recognizer_rule_match(loaded.rule(77), flow.data(), flow.size(), "f"), 0);
  EXPECT_EQ(flow, "a|b|");

  // Only the script changes. The same buffer can be used again because the refused call left it as
  // "a|b|"; now the rule matches and marks it.
  set_script("/var/www/site/other.php");
  EXPECT_EQ(velk_default_recognizer_rule_match(loaded.rule(77), flow.data(), flow.size(), "f"), 1);
  EXPECT_EQ(flow, "A|b|");
  set_script(nullptr);
}

TEST(RuleMatch, NullFlowAndRule) {
  TempDir tmp;
  RuleDb db;
  // Rule 1 fits the empty flow and asks for a mark, though an empty flow has no first character to
  // write to. Rule 2 needs at least the character "a", so the empty flow has to fail it.
  db.rules = {{.id = 1, .flow_pattern = "", .mark_mode = 1}, {.id = 2, .literal = "a", .flow_match = 1}};
  LoadedDb loaded(db, tmp);
  velk_free_func_params_new();
  // The length 5 is deliberately at odds with the null pointer: without a buffer the length must
  // not be used.
  EXPECT_EQ(velk_default_recognizer_rule_match(loaded.rule(1), nullptr, 5, "f"), 1)
      << "an absent flow reads as the empty one";
  EXPECT_EQ(velk_default_recognizer_rule_match(loaded.rule(2), nullptr, 5, "f"), 0);
  // An array, not a pointer to a literal, since the match takes a writable buffer and writing to a
  // string literal is undefined.
  char flow[] = "a|";
  EXPECT_EQ(velk_default_recognizer_rule_match(nullptr, flow, 2, "f"), 0);
}

// Danger-mark rules on a real tree: marks, the exclude list and the rule's
// targets.
class DangerRules : public ::testing::Test {
 protected:
  // Lays out a real script and one danger mark. A mark is an empty file in marks/ whose name is
  // the SHA-256 of the marked path, not of any content, so site/bad.php itself need not exist. The
  // exclude list is only written here; it takes effect when a case loads it.
  void SetUp() override {
    fs::create_directories(tmp_ / "marks");
    tmp_.write("site/index.php", "<?php");
    script_ = tmp_ / "site/index.php";
    // 64 hexadecimal digits for the 32 digest bytes, and the terminating NUL.
    char digest[65] = {};
    // The full path is hashed, so a parameter given as "bad.php" finds the mark only once it has
    // been resolved against the script's directory.
    const std::string marked = tmp_ / "site/bad.php";
    velk_make_sha256_ex(marked.data(), marked.size(), digest);
    tmp_.write("marks/" + std::string(digest), "");
    marks_ = tmp_ / "marks";
    velk::rw::write_exclude_list_file(tmp_ / velk_exclude_list_file, "^/excluded/");
  }
  // Mark directory and exclude list are engine state that would otherwise reach later tests. The
  // modification time goes back to 0 together with the list, the state use_exclude_list also
  // starts from.
  void TearDown() override {
    velk_set_malware_directory_config(nullptr);
    velk_free_exclude_list();
    velk_exclude_list_mtime = 0;
  }
  void use_marks() { velk_set_malware_directory_config(marks_.c_str()); }
  void use_exclude_list() {
    velk_exclude_list_mtime = 0;
    velk_load_exclude_list(nullptr);
    ASSERT_NE(velk_exclude_list, nullptr);
  }

  TempDir tmp_;
  // Built from tmp_, so it has to be declared after it; in that order it is also destroyed before
  // the directory goes away.
  const velk_test::OptsOverride opts_{tmp_.path()};
  std::string script_, marks_;
};

// Has its own loop because the mark directory and the exclude list are switched case by case,
// which run_table has no columns for.
TEST_F(DangerRules, Table) {
  // Mode 2 is satisfied by a marked or an excluded parameter, mode 1 by a marked one only:
  // "/excluded/a" with the list loaded gives 1 here and 0 for mark_only.
  const Rule mark_or_exclude = {.flow_pattern = "a", .match_mode = 2};
  const Rule mark_only = {.flow_pattern = "a", .match_mode = 1};
  struct Case {
    const char* what;
    Rule rule;
    bool marks, exclude;
    Call call;
    int expected;
  };
  // Takes the rule by value, so the edit changes a copy and the base rules stay as they are for
  // the other cases.
  auto with = [](Rule r, auto&& edit) {
    edit(r);
    return r;
  };
  // Adds a second condition to the mark: "bad.php" is marked and a target, giving 1, while the
  // same marked parameter with targets {"none.php"} gives 0.
  const Rule targeted = with(mark_only, [](Rule& r) {
    r.use_targets = 1;
    r.targets = {"bad.php"};
  });
  const Rule named = with(mark_or_exclude, [](Rule& r) {
    r.use_func_names = 1;
    r.func_names = std::vector<std::string>{"include"};
  });
  // "../site/bad.php" has to find the same mark as "bad.php". The digest covers the exact path
  // text, so the dots must be resolved before hashing, even though the file does not exist.
  const Case cases[] = {
      {"2: marked parameter", mark_or_exclude, true, false, {.args = {"x", "bad.php"}}, 1},
      {"2: excluded, no mark directory", mark_or_exclude, false, true, {.args = {"/excluded/a"}}, 1},
      {"2: neither", mark_or_exclude, true, true, {.args = {"good.php"}}, 0},
      {"2: mark needs a script name", mark_or_exclude, true, false, {.args = {"bad.php"}, .script = ""}, 0},
      {"2: no parameters", mark_or_exclude, true, true, {}, 0},
      {"2: an empty slot is skipped", mark_or_exclude, true, false, {.args = {"", "bad.php"}}, 1},
      {"1: marked parameter", mark_only, true, false, {.args = {"bad.php"}}, 1},
      {"1: no mark directory", mark_only, false, true, {.args = {"bad.php"}}, 0},
      {"1: the exclude list is not consulted", mark_only, true, true, {.args = {"/excluded/a"}}, 0},
      {"1: marked and a target", targeted, true, false, {.args = {"bad.php"}}, 1},
      {"1: marked, target elsewhere", targeted, true, false, {.args = {"../site/bad.php", "zzzzz"}}, 1},
      {"1: marked, not a target", with(targeted, [](Rule& r) { r.targets = {"none.php"}; }), true, false,
       {.args = {"bad.php"}}, 0},
      {"2: function listed", named, true, false, {.args = {"bad.php"}, .function = "include"}, 1},
      {"2: function not listed", named, true, false, {.args = {"bad.php"}, .function = "eval"}, 0},
      {"2: flow must match first", with(mark_only, [](Rule& r) { r.flow_pattern = "z"; }), true, false,
       {.args = {"bad.php"}}, 0},
  };
  RuleDb db;
  for (size_t i = 0; i < std::size(cases); ++i) {
    db.rules.push_back(cases[i].rule);
    db.rules.back().id = i + 1;
  }
  TempDir dbdir;
  LoadedDb loaded(db, dbdir);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Both switches are set in each round, on or off, because the previous case's setting would
    // otherwise still hold.
    velk_set_malware_directory_config(c.marks ? marks_.c_str() : nullptr);
    if (c.exclude) {
      use_exclude_list();
    } else {
      velk_free_exclude_list();
    }
    velk_test::set_params({});
    for (const std::string& a : c.call.args) velk_add_func_param_new(a.c_str(), a.size());
    // The call's script only says whether there is one. A name that is not empty is replaced by
    // the real script in the temporary tree, since relative parameters resolve against its
    // directory and the default /var/www path would never lead to the mark.
    set_script(c.call.script.empty() ? nullptr : script_.c_str());
    std::string flow = c.call.flow;
    EXPECT_EQ(velk_default_recognizer_rule_match(loaded.rule(i + 1), flow.data(), flow.size(),
                                                 c.call.function),
              c.expected)
        << c.what;
    EXPECT_EQ(flow, c.call.flow) << c.what << ": danger rules never mark";
  }
  set_script(nullptr);
  velk_free_func_params_new();
}

}  // namespace

namespace {

TEST(RuleMatch, ResultFromARestoredRule) {
  TempDir tmp;
  RuleDb db;
  // The third id packs two numbers: 5 in the upper 32 bits and 120000 in the lower. After the
  // result is filled and the verdict worked out, they come back apart as recognizer 5 and chain_id
  // 120000.
  db.rules = {{.id = 90000, .name = "danger chain", .flow_pattern = "a", .type = 0, .match_mode = 2},
              {.id = 90001, .flow_pattern = "a", .type = 4, .match_mode = 2},
              {.id = (5ull << 32) | 120000u, .flow_pattern = "a"}};
  LoadedDb loaded(db, tmp);
  velk_check_result r;
  // Repeated before each fill, so a value such as the name "danger chain" cannot be carried over
  // into the next rule's checks.
  velk_result_clear(&r);
  velk_result_fill_rule(&r, loaded.rule(90000));
  EXPECT_EQ(r.category, 2);
  EXPECT_EQ(r.chain_id, 90000);
  EXPECT_STREQ(r.rule_name, "danger chain");
  // Compares the addresses, where the line above compares the text. The result holds no copy of
  // the name, so it may be read only while the loaded database is alive.
  EXPECT_EQ(r.rule_name, loaded.rule(90000)->name) << "points into the database";

  velk_result_clear(&r);
  velk_result_fill_rule(&r, loaded.rule(90001));
  EXPECT_EQ(r.category, 1);
  EXPECT_EQ(r.rule_name, nullptr);

  velk_result_clear(&r);
  velk_result_fill_rule(&r, loaded.rule((5ull << 32) | 120000u));
  velk_result_internal_verdict(&r);
  EXPECT_EQ(r.chain_id, 120000);
  EXPECT_EQ(r.category, 0) << "the full id lies outside 80000..119999";
  EXPECT_EQ(r.recognizer, 5);
}

}  // namespace
