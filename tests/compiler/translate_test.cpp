// Translation details that the differential test cannot see, because both
// forms share them: the cheap flow forms must decide what the regex decides,
// and a false-positive flow written with a leading 'A' must not turn into
// the engine's empty-flow entry.
#include <gtest/gtest.h>
#include <pcre.h>

#include "compiler/build.h"
#include "compiler/flat.h"
#include "compiler/run.h"
#include "tests/support/temp_dir.h"

namespace vc = velk::compiler;

namespace {

bool pcre_flow_match(const std::string& re, bool caseless, const std::string& flow) {
  const char* msg;
  int off;
  pcre* code = pcre_compile(re.c_str(), caseless ? PCRE_CASELESS : 0, &msg, &off, nullptr);
  EXPECT_NE(code, nullptr) << re;
  int ov[30];
  const int rc = pcre_exec(code, nullptr, flow.data(), int(flow.size()), 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ov, 30);
  pcre_free(code);
  return rc > 0;
}

bool cheap_match(const vc::FlowForm& f, const std::string& flow) {
  if (f.flow_match == VELK_FLOW_MATCH_FIRST_CHAR) return !flow.empty() && flow[0] == f.first;
  return flow.compare(0, f.literal.size(), f.literal) == 0 && flow.size() >= f.literal.size();
}

TEST(CheapFlow, LiteralFormsDecideAsTheRegex) {
  struct Case {
    const char* re;
    bool caseless;
    bool cheap;  // becomes a literal or first-character test
  };
  const Case cases[] = {
      {"^i\\|u\\|", false, true}, {"i\\|u\\|", false, true},  {"^e", false, true},
      {"^a\\.b", false, true},    {"^i\\|u\\|$", false, false}, {"^i|u", false, false},
      {"^[iI]\\|", false, false}, {"^i\\d", false, false},     {"^i\\|", true, false},
      {"^1\\|", true, true},      {"^i.\\|", false, false},    {"^i\\|u?", false, false},
      {"^(?:i)", false, false},   {"^i\\Q|\\E", false, false},
  };
  const char* const flows[] = {"i|u|", "i|u|x|", "i|", "e|", "a.b|", "axb|", "I|u|", "1|", "i|u", "u|i|", ""};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.re);
    vc::FlowTest t;
    t.regex = vc::Regex{c.re, c.caseless, {}};
    const vc::FlowForm f = vc::cheapest_flow(t);
    EXPECT_EQ(f.flow_match != VELK_FLOW_MATCH_PATTERN, c.cheap);
    if (f.flow_match == VELK_FLOW_MATCH_PATTERN) continue;
    for (const char* flow : flows) EXPECT_EQ(cheap_match(f, flow), pcre_flow_match(c.re, c.caseless, flow)) << flow;
  }
}

// The expression compiled for a flow regex decides every flow as the regex
// does, and the rewriting leaves alone what it cannot prove the same.
TEST(FlowCode, DecidesAsTheRegex) {
  struct Case {
    const char* re;
    const char* code;
  };
  const Case cases[] = {
      {"^i\\|(?:[a-zA-Z]\\|)*?u\\|", "i\\|(?:[a-zA-Z]\\|)*?u(?=\\|)"},
      {"^[sS]\\|", "[sS](?=\\|)"},
      {"i\\|u\\||e\\|", "i\\|u\\||e(?=\\|)"},
      {"^a\\\\|", "a\\\\|"},            // an escaped backslash, then an empty alternative
      {"^a\\\\\\|", "a\\\\(?=\\|)"},    // an escaped backslash, then an escaped '|'
      {"^^a\\|", "^a(?=\\|)"},
      {"^(?:a|i)\\|", "(?:a|i)(?=\\|)"},
      {"(?x)a\\| # \\|", "(?x)a\\| # \\|"},
      {"^\\Qa\\|", "\\Qa\\|"},
      {"^i\\|u\\|$", "i\\|u\\|$"},
      {"^", "^"},
  };
  const char* const flows[] = {"i|u|", "i|x|u|", "i|", "s|", "S|x|", "e|", "a\\|", "a\\", "a|", "", "i|u", "u|i|", "^a|"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.re);
    EXPECT_EQ(vc::flow_code_source(c.re), c.code);
    for (const char* flow : flows)
      EXPECT_EQ(pcre_flow_match(vc::flow_code_source(c.re), false, flow), pcre_flow_match(c.re, false, flow)) << flow;
  }
}

TEST(FalsePositives, AFlowRegexStartingWithATestsTheFlow) {
  vc::Source src;
  src.functions.push_back({"assert", 'a', '0', false, {}});
  vc::Rule r;
  r.id = 1007;
  r.flow.regex = vc::Regex{"^[aA]\\|", false, {}};
  r.false_positives = std::vector<vc::FpEntry>{{"/x.php", {vc::Regex{"A\\|", false, {}}}, {}}};
  src.rules.push_back(r);
  vc::Group g;
  g.id = 1;
  g.always = true;
  g.rules = {1007};
  src.groups.push_back(g);
  velk_test::TempDir dir("velk-translate");
  vc::CompileOptions opts;
  opts.forms = {true, true};
  vc::write_installation(src, dir.path(), opts, nullptr);
  for (vc::Form form : {vc::Form::kDump, vc::Form::kFlat}) {
    SCOPED_TRACE(vc::form_name(form));
    vc::Engine e;
    std::string error;
    ASSERT_TRUE(e.load(dir.path(), form, "", &error)) << error;
    EXPECT_EQ(e.check({"assert", "A|", {}, "/srv/x.php"}).chain_id, 0);     // a known false positive
    EXPECT_EQ(e.check({"assert", "a|", {}, "/srv/x.php"}).chain_id, 1007);  // not that flow
    EXPECT_EQ(e.check({"assert", "A|", {}, "/srv/y.php"}).chain_id, 1007);  // not that script
  }
}

}  // namespace

// A danger rule's flat match upper-cases the call's letter, the region-dump
// match does not; the flat form takes the rule only when no flow test of
// the database can tell that letter from its upper case past the first.
TEST(DangerRules, FlatFormTakesThemWhenTheMarkCannotBeSeen) {
  struct Case {
    const char* other_flow;  // a flow rule's regex ("" for none), or a prefix after "prefix:"
    bool caseless;
    bool accepted;
  };
  const Case cases[] = {
      {"", false, true},
      {"^i\\|(?:[a-zA-Z]\\|)*?u\\|", false, true},
      {"^w\\|u\\|", false, true},  // 'w' only as the newest letter
      {"^i\\|[wW]\\|", false, true},
      {"^i\\|(?!u)", false, true},
      {"^i\\|w\\|", true, true},
      {"^i\\|w\\|", false, false},
      {"^i\\|[a-z]\\|", false, false},
      {"^i\\|(.)\\|\\1", false, false},  // a back reference compares case
      {"^w*\\|", false, false},          // the first atom repeats
      {"^i\\|\\x77", false, false},
      {"^i\\|\\p{Ll}", false, false},  // a property reads the case
      {"^i\\|\\w\\|\\d", false, true},
      {"prefix:i|w|", false, false},
      {"prefix:w|i|", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other_flow);
    vc::Source src;
    src.functions.push_back({"include", 'i', '0', false, {}});
    src.functions.push_back({"fwrite", 'w', '0', false, {}});
    vc::Rule d;
    d.id = 1011;
    d.kind = vc::RuleKind::kDangerMarkOrExclude;
    d.flow.first = 'w';
    d.functions = std::vector<std::string>{"fwrite"};
    src.rules.push_back(d);
    const std::string other = c.other_flow;
    if (!other.empty()) {
      vc::Rule r;
      r.id = 1001;
      if (other.rfind("prefix:", 0) == 0)
        r.flow.prefix = other.substr(7);
      else
        r.flow.regex = vc::Regex{other, c.caseless, {}};
      src.rules.push_back(r);
    }
    EXPECT_EQ(vc::flat_refusals(src).empty(), c.accepted);
    // A danger rule that takes only an upper-case letter marks nothing.
    src.rules[0].flow.first = 'W';
    EXPECT_TRUE(vc::flat_refusals(src).empty());
  }
}
