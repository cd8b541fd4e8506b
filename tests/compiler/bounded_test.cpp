// Bounded matching: the backtracking analysis behind `velk_rules lint`, the
// starter set's own expressions, and the limit verdict both forms give for
// an expression that runs out of its match budget.
#include <gtest/gtest.h>

#include <fstream>

#include "compiler/backtrack.h"
#include "compiler/build.h"
#include "compiler/run.h"
#include "include/velk_engine.h"
#include "tests/support/temp_dir.h"

namespace vc = velk::compiler;

namespace {

TEST(Backtracking, HazardsOfTheTwoShapes) {
  struct Case {
    const char* re;
    bool anchored_run;
    int hazards;
  };
  const Case cases[] = {
      {"(a+)+b", false, 1},
      {"(.*)*", false, 1},
      {"(?:\\w+\\s?)*$", false, 1},
      {".*x.*y", false, 1},
      {"[\\s\\S]*?.*x", true, 1},
      {"\\bcurl\\b.*\\|\\s*sh", false, 1},  // searched: every "curl" rescans the rest
      {"^\\bcurl\\b.*\\|\\s*sh", false, 0},  // tied to the start: one pass
      {"(?m)^(?>[^\\n]*?\\bcurl\\b)[^\\n]*?\\|\\s*sh", false, 0},
      {"(?>a+)+b", false, 0},
      {"(?:[^\\n]*+\\n)*?x", true, 0},
      {"(?:[a-zA-Z]\\|)*?u\\|", true, 0},
      {"^(?!.*/cache/).*\\.php$", false, 0},  // a lookahead is decided once
      {"\\S+\\s+\\S*/tmp/", false, 0},         // narrow runs
      {"a.*", false, 0},                       // nothing follows the repeat
      {"[.*]x[.*]", false, 0},                 // classes, not repeats
  };
  for (const Case& c : cases)
    EXPECT_EQ(vc::backtrack_hazards(c.re, c.anchored_run).size(), size_t(c.hazards)) << c.re;
}

// Writes source text to dir/rules.yaml and reads it.
vc::Source read(const velk_test::TempDir& dir, const std::string& text, std::vector<vc::Diagnostic>* diags) {
  const std::string path = dir.path() + "/rules.yaml";
  std::ofstream(path) << text;
  vc::Source src;
  EXPECT_TRUE(vc::read_source(path, &src, diags));
  return src;
}

TEST(Backtracking, WarningsNameFileLineAndColumn) {
  velk_test::TempDir dir("velk-bt");
  std::vector<vc::Diagnostic> diags;
  read(dir,
       "signature: 1\n"
       "functions: {system: {letter: s}}\n"
       "groups: [{id: 1, name: g, always: true, rules: [1]}]\n"
       "rules:\n"
       "  - id: 1\n"
       "    flow: {first: s}\n"
       "    any_arg: {regex: 'x(a+)+b'}\n",
       &diags);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].level, vc::Diagnostic::kWarning);
  EXPECT_EQ(diags[0].pos.line, 7);
  EXPECT_EQ(diags[0].pos.col, 24);  // the '(' of the repeated group
  EXPECT_NE(diags[0].text.find("nested quantifier"), std::string::npos) << diags[0].text;
}

TEST(Backtracking, TheStarterSetHasNone) {
  vc::Source src;
  std::vector<vc::Diagnostic> diags;
  ASSERT_TRUE(vc::read_source(VELK_SOURCE_DIR "/rules", &src, &diags));
  for (const vc::Diagnostic& d : diags)
    EXPECT_EQ(d.text.find("backtracking"), std::string::npos) << vc::format(d);
  for (const vc::Diagnostic& d : diags) EXPECT_EQ(d.text.find("chain:"), std::string::npos) << vc::format(d);
}

// An expression that runs out of its budget: a limit verdict in both forms,
// recorded unless the rule asks for it to be acted on; never a miss.
TEST(LimitVerdict, BothFormsAgreeAndTheRuleDecidesTheAction) {
  velk_test::TempDir dir("velk-limit");
  std::vector<vc::Diagnostic> diags;
  const vc::Source src = read(dir,
                              "signature: 1\n"
                              "functions: {system: {letter: s}, exec: {letter: e}}\n"
                              "groups: [{id: 1, name: g, always: true, rules: [1, 2]}]\n"
                              "rules:\n"
                              "  - {id: 1, name: logged, flow: {first: s}, any_arg: {regex: '(a+)+b'}}\n"
                              "  - {id: 2, name: blocked, flow: {first: e}, any_arg: {regex: '(a+)+b'}, on_limit: block}\n",
                              &diags);
  vc::CompileOptions opts;
  opts.forms = {true, true};
  vc::write_installation(src, dir.path() + "/out", opts, nullptr);

  const std::string near(40, 'a');
  struct Case {
    const char* label;
    const char* function;
    std::string arg;
    int chain, recognizer, limited;
  };
  const Case cases[] = {
      {"a plain match", "system", "xaab", 1, VELK_RECOGNIZER_COMMON, 0},
      {"no b at all", "system", near + "c", 0, VELK_RECOGNIZER_NONE, 0},
      {"near-match, then a b", "system", near + "c ab", 1, VELK_RECOGNIZER_INTERNAL, 1},
      {"near-match, no match after", "system", "b" + near + "c", 1, VELK_RECOGNIZER_INTERNAL, 1},
      {"on_limit block acts", "exec", near + "c ab", 2, VELK_RECOGNIZER_COMMON, 1},
  };
  for (vc::Form form : {vc::Form::kDump, vc::Form::kFlat}) {
    vc::Engine engine;
    std::string error;
    ASSERT_TRUE(engine.load(dir.path() + "/out", form, "", &error)) << error;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(vc::form_name(form)) + ": " + c.label);
      vc::Call call;
      call.function = c.function;
      call.flow = std::string(1, c.function[0]) + "|";
      call.args = {c.arg};
      call.script = "/var/www/html/index.php";
      const vc::Verdict v = engine.check(call);
      EXPECT_EQ(v.chain_id, c.chain);
      EXPECT_EQ(v.recognizer, c.recognizer);
      EXPECT_EQ(v.limited, c.limited);
    }
  }
}

}  // namespace
