// velk_rules as a process: exit statuses, messages with positions, no
// partial output, the test and explain commands, the log-to-white-list
// round trip, and the starter rules judged by a flow-check tool.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int rc = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Outcome run(const std::string& args, const velk_test::TempDir& tmp) {
  const std::string out = tmp / "stdout", err = tmp / "stderr";
  const std::string cmd = std::string(VELK_RULES_BIN) + " " + args + " >" + out + " 2>" + err;
  const int status = std::system(cmd.c_str());
  Outcome r;
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// A small valid source the cases below break one way each.
const char kGood[] = R"(signature: 1
functions:
  include: {letter: i}
  move_uploaded_file: {letter: u}
groups:
  - {id: 1, name: files, always: true, rules: [1001]}
rules:
  - id: 1001
    name: upload then include
    flow: {regex: '^i\|u\|'}
    any_arg: {prefix: /tmp/}
tests:
  - {function: include, flow: 'i|u|', args: [/tmp/x], expect: {chain: 1001}}
  - {function: include, flow: 'i|u|', args: [/srv/x], expect: none}
)";

struct BadCase {
  const char* what;
  std::string source;  // written as src.yaml
  int line, col;       // expected position (0: file only)
  const char* message;
};

std::string replace(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at == std::string::npos) throw std::logic_error("fixture text not found: " + from);
  return s.replace(at, from.size(), to);
}

TEST(VelkRulesCli, MalformedSourcesGetPositionsAndNoOutput) {
  const std::vector<BadCase> cases = {
      {"unknown key", replace(kGood, "    any_arg:", "    any_args:"), 11, 5, "unknown key 'any_args' in rule"},
      {"wrong type", replace(kGood, "signature: 1", "signature: [1]"), 1, 12, "signature must be a number"},
      {"duplicate id", replace(kGood, "tests:", "  - {id: 1001, flow: {first: i}}\ntests:"), 12, 10,
       "rule id 1001 given twice"},
      {"dangling group reference", replace(kGood, "rules: [1001]", "rules: [1001, 1002]"), 6, 54,
       "names rule 1002, which is not defined"},
      {"regex that does not compile", replace(kGood, "'^i\\|u\\|'", "'^i\\|(u\\|'"), 10, 28,
       "does not compile: missing ) (at offset 8)"},
      {"flow matching the empty flow", replace(kGood, "'^i\\|u\\|'", "'(?:i\\|)*'"), 10, 19,
       "matches the empty flow"},
      {"empty flow prefix", replace(kGood, "{regex: '^i\\|u\\|'}", "{prefix: ''}"), 10, 20,
       "flow prefix must not be empty"},
      {"internal range unsaid", replace(kGood, "- id: 1001", "- id: 120001"), 8, 9,
       "internal range"},
      {"rule in no group", replace(kGood, "rules: [1001]", "rules: []"), 8, 5, "is in no group"},
      {"function not in the dictionary", replace(kGood, "    any_arg:", "    functions: [eval]\n    any_arg:"), 8, 5,
       "names function 'eval'"},
      {"YAML syntax", replace(kGood, "signature: 1", "signature: [1"), 0, 0, "error"},
      {"the first internal id unsaid", replace(kGood, "- id: 1001", "- id: 120000"), 8, 9, "internal range"},
      {"a white-list of rule 0", std::string(kGood) + "whitelist:\n  - {script: /var/www/a.php, rules: [0]}\n", 16, 38,
       "rule id 0 is out of range"},
      {"an empty first flow character", replace(kGood, "{regex: '^i\\|u\\|'}", "{first: ''}"), 10, 19,
       "flow first must be one character"},
      {"a level with letters after it", replace(kGood, "    any_arg:", "    level: 2x\n    any_arg:"), 11, 12,
       "level must be a number, not '2x'"},
      {"a second YAML document", std::string(kGood) + "---\nsignature: 2\n", 16, 1, "a second YAML document"},
      {"a NUL in a name", replace(kGood, "name: upload then include", "name: \"upload\\0include\""), 9, 11,
       "holds a NUL character"},
      {"a NUL escape in a regex", replace(kGood, "'^i\\|u\\|'", "'^i\\|u\\|\\0'"), 10, 19,
       "escape for the NUL character"},
      {"a hex NUL escape in a regex", replace(kGood, "'^i\\|u\\|'", "'^i\\|u\\|\\x{00}'"), 10, 19,
       "escape for the NUL character"},
      {"aliases that expand without bound",
       std::string(kGood) + "domains: &a [x, x, x, x, x, x, x, x, x, x]\n" + [] {
         std::string s;
         char prev = 'a';
         for (char c = 'b'; c <= 'h'; ++c, ++prev)
           s += std::string("x") + c + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
                ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
         return s;
       }(),
       0, 0, "expands to more than 1000000 nodes"},
      {"deep nesting", std::string(kGood) + "targets: " + std::string(40, '[') + std::string(40, ']') + "\n", 15, 42,
       "nested too deeply"},
  };
  velk_test::TempDir tmp("velk-cli");
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    tmp.write("src.yaml", c.source);
    const std::string out = tmp / "out";
    for (const std::string& cmd : {"compile " + tmp / "src.yaml" + " -o " + out, "lint " + tmp / "src.yaml"}) {
      const Outcome r = run(cmd, tmp);
      EXPECT_EQ(r.rc, 1) << r.err;
      const std::string where = c.line ? tmp / "src.yaml" + ":" + std::to_string(c.line) + ":" + std::to_string(c.col) + ": error: "
                                       : tmp / "src.yaml";
      EXPECT_NE(r.err.find(where), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(out));
    }
  }
  // A name given in two files of a directory.
  tmp.write("dir/a.yaml", kGood);
  tmp.write("dir/b.yaml", "functions:\n  include: {letter: i}\n");
  Outcome twice = run("lint " + tmp / "dir", tmp);
  EXPECT_EQ(twice.rc, 1);
  EXPECT_NE(twice.err.find(tmp / "dir/b.yaml" + ":2:3: error: function 'include' given twice (first at " +
                           tmp / "dir/a.yaml" + ":3)"),
            std::string::npos) << twice.err;

  // Several sources are merged in the order given, as one directory's files.
  twice = run("lint " + tmp / "dir/a.yaml" + " " + tmp / "dir/b.yaml", tmp);
  EXPECT_EQ(twice.rc, 1);
  EXPECT_NE(twice.err.find(tmp / "dir/b.yaml" + ":2:3: error: function 'include' given twice (first at " +
                           tmp / "dir/a.yaml" + ":3)"),
            std::string::npos) << twice.err;
  tmp.write("more.yaml", "tests:\n  - {function: include, flow: 'i|u|', args: [/tmp/y], expect: {chain: 1001}}\n");
  const Outcome merged = run("test " + tmp / "dir/a.yaml" + " " + tmp / "more.yaml" + " --forms dump,flat", tmp);
  EXPECT_EQ(merged.rc, 0) << merged.err;
  EXPECT_NE(merged.out.find("6 passed, 0 failed"), std::string::npos) << merged.out;

  // A source that is not there, and a directory without sources.
  Outcome r = run("compile " + tmp / "missing.yaml" + " -o " + tmp / "out", tmp);
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("missing.yaml: error: no such file"), std::string::npos) << r.err;
  fs::create_directories(tmp / "empty");
  r = run("lint " + tmp / "empty", tmp);
  EXPECT_EQ(r.rc, 1);
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

// Parameter patterns are matched from the argument's first byte: lint warns
// about one that says neither "at the start" nor "anywhere".
TEST(VelkRulesCli, LintWarnsAboutAParameterPatternTiedToTheStart) {
  const struct {
    const char* regex;
    bool warns;
  } cases[] = {{"\\bwget\\b", true}, {"(?:wget|curl)", true}, {"[\\s\\S]*?\\bwget\\b", false},
               {"^wget", false},     {".*wget", false},        {"(?s).*wget", false}};
  velk_test::TempDir tmp("velk-cli");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.regex);
    tmp.write("src.yaml", replace(kGood, "groups:", std::string("parameter_patterns: ['") + c.regex + "']\ngroups:"));
    const Outcome r = run("lint " + tmp / "src.yaml", tmp);
    EXPECT_EQ(r.rc, 0) << r.err;  // a warning is not a finding
    EXPECT_EQ(r.err.find(":5:22: warning: parameter pattern") != std::string::npos, c.warns) << r.err;
  }
}

TEST(VelkRulesCli, UsageHelpAndExitStatuses) {
  velk_test::TempDir tmp("velk-cli");
  EXPECT_EQ(run("", tmp).rc, 2);
  EXPECT_EQ(run("frobnicate", tmp).rc, 2);
  for (const char* cmd : {"lint", "compile", "test", "explain", "install", "whitelist-from-log", "status", "diff",
                          "rollback"}) {
    const Outcome r = run(std::string(cmd) + " --help", tmp);
    EXPECT_EQ(r.rc, 0) << cmd;
    EXPECT_EQ(r.out.rfind(std::string("usage: velk_rules ") + cmd, 0), 0u) << r.out;
  }
  tmp.write("src.yaml", kGood);
  EXPECT_EQ(run("compile " + tmp / "src.yaml", tmp).rc, 2);                                  // no -o
  EXPECT_EQ(run("compile " + tmp / "src.yaml" + " -o " + tmp / "o" + " --bogus", tmp).rc, 2);  // unknown option
  EXPECT_EQ(run("compile " + tmp / "src.yaml" + " --forms=dump,flot -o " + tmp / "o", tmp).rc, 2);
  EXPECT_EQ(run("explain " + tmp / "src.yaml" + " include", tmp).rc, 2);
  EXPECT_EQ(run("whitelist-from-log " + tmp / "log" + " --min-count 0", tmp).rc, 2);
}

TEST(VelkRulesCli, CompileWritesAnInstallationAndReplacesOnlyItsOwnOutput) {
  velk_test::TempDir tmp("velk-cli");
  tmp.write("src.yaml", kGood);
  const std::string out = tmp / "out";
  Outcome r = run("compile " + tmp / "src.yaml" + " -o " + out + " --forms dump,flat", tmp);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("rules 1, groups 1, W 1"), std::string::npos) << r.out;
  for (const char* f : {".rules", ".rulesdump", ".rules.v2", ".velk-lock", "rules_whitelist",
                        "phpvelk.compiled.rules/autorules.slist", "phpvelk.compiled.rules/autorules.slistdump"})
    EXPECT_TRUE(fs::exists(out + "/" + f)) << f;
  // Compiling again replaces it (dump only now: the flat file goes).
  r = run("compile " + tmp / "src.yaml" + " -o " + out, tmp);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_FALSE(fs::exists(out + "/.rules.v2"));
  // A directory that is not an installation is never replaced.
  tmp.write("mine/notes.txt", "keep me");
  r = run("compile " + tmp / "src.yaml" + " -o " + tmp / "mine", tmp);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(slurp(tmp / "mine/notes.txt"), "keep me");
}

// Install, status, diff and rollback as an operator drives them: each
// install a generation, the compiled directory's embedded source tested at
// install, a failing embedded test refusing it, diff naming the rule that
// changed, rollback switching back.
TEST(VelkRulesCli, GenerationsThroughStatusDiffAndRollback) {
  velk_test::TempDir tmp("velk-cli");
  const std::string root = tmp / "root";
  tmp.write("one/src.yaml", kGood);
  tmp.write("two/src.yaml", replace(kGood, "name: upload then include", "name: upload, then include"));
  ASSERT_EQ(run("compile " + tmp / "one" + " -o " + tmp / "c1", tmp).rc, 0);
  ASSERT_EQ(run("compile " + tmp / "two" + " -o " + tmp / "c2", tmp).rc, 0);
  EXPECT_TRUE(fs::exists(tmp / "c1/source/000-src.yaml"));

  Outcome r = run("install " + tmp / "c1" + " --root " + root, tmp);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("ran the source's 2 tests"), std::string::npos) << r.out;
  r = run("status --root " + root, tmp);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("loads: yes, region-dump form"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": live, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("with its rule source"), std::string::npos) << r.out;
  EXPECT_EQ(run("rollback --root " + root, tmp).rc, 1) << "nothing older yet";

  r = run("diff --root " + root + " " + tmp / "c2", tmp);
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("~ rule 1001: name"), std::string::npos) << r.out;
  EXPECT_EQ(run("diff --root " + root + " live " + tmp / "one", tmp).rc, 0);

  ASSERT_EQ(run("install " + tmp / "c2" + " --root " + root, tmp).rc, 0);
  EXPECT_EQ(run("diff --root " + root + " " + tmp / "two", tmp).rc, 0);
  r = run("rollback --root " + root, tmp);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(run("diff --root " + root + " " + tmp / "one", tmp).rc, 0) << "the first set is live again";

  // The embedded tests refuse a set that fails them; a directory without a
  // source says that its tests are not run.
  tmp.write("c2/source/000-src.yaml", replace(kGood, "args: [/srv/x], expect: none", "args: [/srv/x], expect: {chain: 1001}"));
  r = run("install " + tmp / "c2" + " --root " + root, tmp);
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("staged rules fail a test"), std::string::npos) << r.err;
  fs::remove_all(tmp / "c2/source");
  r = run("install " + tmp / "c2" + " --root " + root, tmp);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.err.find("carries no rule source, so no tests are run"), std::string::npos) << r.err;
}

// What the flat form cannot make exact is refused at compile; what it can
// must decide as the region-dump form does (each case a fault of the
// translation once planted: a script ending matched anywhere in the name,
// a mark before the false-positive test, a test of the empty text).
TEST(VelkRulesCli, FlatTranslationRefusesWhatItCannotMatchExactly) {
  velk_test::TempDir tmp("velk-cli");
  const std::string fp_rule = replace(kGood, "    any_arg: {prefix: /tmp/}",
                                      "    any_arg: {prefix: /tmp/}\n    false_positives:\n      - script: /b.php");
  const std::vector<std::pair<std::string, const char*>> refused = {
      {replace(fp_rule, "    any_arg:", "    mark: mark\n    any_arg:"), "it marks the flow and a false-positive set applies"},
      {replace(kGood, "{prefix: /tmp/}", "{regex: 'x*'}"), "matches the empty text"},
  };
  for (const auto& [source, message] : refused) {
    SCOPED_TRACE(message);
    tmp.write("src.yaml", source);
    const Outcome dump = run("lint " + tmp / "src.yaml", tmp);
    EXPECT_EQ(dump.rc, 0) << "the region-dump form takes it: " << dump.err;
    const Outcome flat = run("lint " + tmp / "src.yaml" + " --forms flat", tmp);
    EXPECT_EQ(flat.rc, 1);
    EXPECT_NE(flat.err.find(message), std::string::npos) << flat.err;
  }
  // A false-positive name is an ending of the script name, in both forms:
  // "/b.php" inside "/var/www/b.php.x.php" is no ending of it.
  tmp.write("src.yaml", fp_rule + "  - {function: include, flow: 'i|u|', args: [/tmp/x], script: /var/www/b.php.x.php, "
                                  "expect: {chain: 1001}}\n"
                                  "  - {function: include, flow: 'i|u|', args: [/tmp/x], script: /var/www/b.php, expect: none}\n");
  const Outcome r = run("test " + tmp / "src.yaml" + " --forms dump,flat", tmp);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("8 passed, 0 failed"), std::string::npos) << r.out;
}

// A case fails on each part of its expected verdict, not only the chain:
// a wrong recognizer or mark fails it too.
TEST(VelkRulesCli, TestComparesEveryPartOfTheVerdict) {
  velk_test::TempDir tmp("velk-cli");
  const std::string hit = "  - {function: include, flow: 'i|u|', args: [/tmp/x], expect: {chain: 1001}}";
  for (const char* wrong : {"{chain: 1001, recognizer: 5}", "{chain: 1001, mark: I}"}) {
    SCOPED_TRACE(wrong);
    tmp.write("src.yaml", replace(kGood, hit, std::string("  - {function: include, flow: 'i|u|', args: [/tmp/x], expect: ") +
                                                  wrong + "}"));
    const Outcome r = run("test " + tmp / "src.yaml" + " --forms dump,flat", tmp);
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("2 failed"), std::string::npos) << r.out;
  }
  tmp.write("src.yaml", replace(kGood, hit, "  - {function: include, flow: 'i|u|', args: [/tmp/x], "
                                            "expect: {chain: 1001, recognizer: 4, result: 1, mark: i}}"));
  const Outcome r = run("test " + tmp / "src.yaml" + " --forms dump,flat", tmp);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
}

TEST(VelkRulesCli, TestReportsFailingCasesAndCounts) {
  velk_test::TempDir tmp("velk-cli");
  tmp.write("src.yaml", replace(kGood, "args: [/srv/x], expect: none", "args: [/srv/x], expect: {chain: 1001}"));
  for (const char* forms : {"dump", "flat", "dump,flat"}) {
    SCOPED_TRACE(forms);
    Outcome r = run("test " + tmp / "src.yaml" + " --forms " + forms, tmp);
    EXPECT_EQ(r.rc, 1) << r.err;
    const int n = std::string(forms) == "dump,flat" ? 2 : 1;
    EXPECT_NE(r.out.find(std::to_string(n) + " passed, " + std::to_string(n) + " failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("src.yaml:14:5: test"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("expected chain 1001"), std::string::npos) << r.out;
  }
  const Outcome j = run("test " + tmp / "src.yaml" + " --json", tmp);
  EXPECT_EQ(j.rc, 1);
  EXPECT_EQ(j.out.rfind("{\"passed\":1,\"failed\":1,\"cases\":[", 0), 0u) << j.out;
}

// A rule in mode log: both forms say its verdict only logs; a mode that is
// neither is refused where it stands.
TEST(VelkRulesCli, ARuleInModeLogOnlyLogs) {
  velk_test::TempDir tmp("velk-cli");
  tmp.write("shadow.yaml",
            "functions: {eval: {letter: e}, base64_decode: {letter: d}}\n"
            "groups: [{id: 1, always: true, rules: [1006, 1007]}]\n"
            "rules:\n"
            "  - {id: 1006, name: on trial, mode: log, flow: {regex: '^e\\|d\\|'}}\n"
            "  - {id: 1007, name: blocks, flow: {regex: '^e\\|e\\|'}}\n");
  for (const char* form : {"dump", "flat"}) {
    Outcome r = run("explain " + tmp / "shadow.yaml" + " eval 'e|d|' --form " + form, tmp);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("chain 1006 (on trial), category 0, flow starts 'e', only logs (mode: log)"), std::string::npos) << form << r.out;
    r = run("explain " + tmp / "shadow.yaml" + " eval 'e|e|' --form " + form, tmp);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("chain 1007"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("only logs"), std::string::npos) << form << r.out;
  }
  tmp.write("bad.yaml", "rules:\n  - {id: 1006, mode: lgo, flow: {first: e}}\n");
  const Outcome r = run("lint " + tmp / "bad.yaml", tmp);
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("bad.yaml:2:22: error: mode is log (the rule only logs) or block"), std::string::npos) << r.err;
}

TEST(VelkRulesCli, ExplainGivesTheEnginesVerdictAndTheRefusingStep) {
  velk_test::TempDir tmp("velk-cli");
  tmp.write("src.yaml", kGood);
  Outcome r = run("explain " + tmp / "src.yaml" + " include 'i|u|' --arg /tmp/x", tmp);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("verdict (dump form, the engine's chain check): result 1, recognizer 4, chain 1001"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rule 1001 (upload then include): MATCHED"), std::string::npos) << r.out;
  r = run("explain " + tmp / "src.yaml" + " include 'i|u|' --arg /srv/x", tmp);
  EXPECT_NE(r.out.find("refused at any_arg matcher: no argument begins with '/tmp/'"), std::string::npos) << r.out;
  r = run("explain " + tmp / "src.yaml" + " include 'i|i|' --form flat --arg=/tmp/x", tmp);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("verdict (flat form, the engine's flat check): result 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("missing required bits"), std::string::npos) << r.out;
  // A danger rule's trace follows the exclude list, as the flat scan does.
  const std::string danger = replace(kGood, "tests:", "  - {id: 1011, kind: danger_mark_or_exclude, flow: {first: i}, functions: [include]}\n"
                                                      "exclude_list: '/up/'\ntests:");
  tmp.write("danger.yaml", replace(danger, "rules: [1001]", "rules: [1001, 1011]"));
  for (const auto& [arg, want] : {std::pair{"/srv/up/x", "rule 1011 () group 1: all required bits set: MATCHED"},
                                  std::pair{"/srv/x", "bit 14: an argument names a file marked dangerous or matches"}}) {
    r = run("explain " + tmp / "danger.yaml" + " include 'i|' --form flat --arg=" + arg, tmp);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  }
}

// The verdict names the argument the rule matched on, the same slot in
// both forms: the slot of a rule on argument 1, the lowest slot that passed
// one of a rule's argument tests, the argument the exclude list matched;
// none for a flow-only rule, nor when nothing matched.
TEST(VelkRulesCli, ExplainNamesTheMatchedArgument) {
  velk_test::TempDir tmp("velk-cli");
  tmp.write("args.yaml",
            "functions: {system: {letter: s}, eval: {letter: e}, include: {letter: i}, require: {letter: r}}\n"
            "groups: [{id: 1, always: true, rules: [1020, 1021, 1022, 1023]}]\n"
            "exclude_list: '/up/'\n"
            "rules:\n"
            "  - {id: 1020, name: fetch, flow: {first: s}, arg1: {prefix: wget}}\n"
            "  - {id: 1021, name: flow only, flow: {first: e}}\n"
            "  - {id: 1022, name: tmp php, flow: {first: i}, any_arg: {regex: '^/tmp/'}, arg_suffix: .php}\n"
            "  - {id: 1023, kind: danger_mark_or_exclude, flow: {first: r}, functions: [require]}\n");
  struct Case {
    const char* call;
    const char* chain;
    int arg;  // -1: no argument is named
  };
  const Case cases[] = {
      {"system 's|' --arg 'wget -q' --arg 'wget http://x/a.sh'", "chain 1020", 1},
      {"system 's|' --arg ls --arg 'curl x'", "result 0", -1},
      {"eval 'e|' --arg 'wget x'", "chain 1021", -1},
      {"include 'i|' --arg /srv/a --arg /tmp/b.php --arg /tmp/c.php", "chain 1022", 1},
      {"include 'i|' --arg /tmp/a --arg /srv/b.php", "chain 1022", 0},
      {"require 'r|' --arg /srv/a --arg /srv/up/b --arg /up/c", "chain 1023", 1},
  };
  for (const char* form : {"dump", "flat"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form) + ": " + c.call);
      const Outcome r = run("explain " + tmp / "args.yaml" + " " + c.call + " --form " + form, tmp);
      ASSERT_EQ(r.rc, 0) << r.err;
      const size_t verdict = r.out.find("verdict (");
      ASSERT_NE(verdict, std::string::npos) << r.out;
      const std::string line = r.out.substr(verdict, r.out.find('\n', verdict) - verdict);
      EXPECT_NE(line.find(c.chain), std::string::npos) << line;
      if (c.arg < 0)
        EXPECT_EQ(line.find("matched"), std::string::npos) << line;
      else
        EXPECT_NE(line.find(", argument " + std::to_string(c.arg) + " matched"), std::string::npos) << line;
    }
  }
}

// A request condition's trace names the input, where it lies and what it
// adds, in both forms; without the input the rule is refused at that step.
TEST(VelkRulesCli, ExplainShowsWhichInputMatchedWhere) {
  velk_test::TempDir tmp("velk-cli");
  const std::string src = replace(kGood, "tests:",
                                  "  - {id: 1012, name: shaped, flow: {first: s}, request_adds: shell}\n"
                                  "tests:");
  tmp.write("req.yaml", replace(replace(src, "rules: [1001]", "rules: [1001, 1012]"),
                                "functions:\n", "functions:\n  system: {letter: s}\n"));
  for (const char* form : {"dump", "flat"}) {
    Outcome r = run("explain " + tmp / "req.yaml" + " system 's|' --form " + form +
                        " --arg 'ping -c1 x;id' --get 'host=x;id' --cookie 's=ping'", tmp);
    ASSERT_EQ(r.rc, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("result 1, recognizer 4, chain 1012"), std::string::npos) << form << r.out;
    EXPECT_NE(r.out.find("input get 'host' = 'x;id' in argument 0 at 9..13: adds shell"), std::string::npos)
        << form << r.out;
    EXPECT_NE(r.out.find("input cookie 's' = 'ping' in argument 0 at 0..4: from the request, adds nothing"),
              std::string::npos) << form << r.out;
    r = run("explain " + tmp / "req.yaml" + " system 's|' --form " + form + " --arg \"ping -c1 'x;id'\" --get 'host=x;id'",
            tmp);
    EXPECT_NE(r.out.find("request_adds: shell (any argument) does not hold"), std::string::npos) << form << r.out;
    EXPECT_NE(r.out.find("input get 'host' = 'x;id' in argument 0 at 10..14: from the request, adds nothing"),
              std::string::npos) << form << r.out;
  }
  EXPECT_EQ(run("explain " + tmp / "req.yaml" + " system 's|' --get novalue", tmp).rc, 2);
}

TEST(VelkRulesCli, WhitelistFromLogSilencesWhatFired) {
  velk_test::TempDir tmp("velk-cli");
  tmp.write("src.yaml", kGood);
  const std::string line =
      R"({"schema":1,"time":"2026-12-21T02:07:34.120Z","type":"verdict","uri":"/up.php","rule_id":1001,)"
      R"("rule_name":"upload then include","recognizer":4,"function":"include","flow":"i|u|",)"
      R"("script":"/srv/www/up\u00e9.php","action":"logged"})";
  // Counted: the extension's own lines. Not counted: the same line behind
  // PHP's error-log date (anyone's error_log() writes that shape), a
  // blocked verdict, an every-script verdict, a notice.
  tmp.write("log", line + "\n" + line + "\n[21-Dec-2026 02:07:34 UTC] " + line + "\nnot a verdict\n" +
                       R"({"rule_id":1007,"script":"/srv/www/other.php","action":"blocked"})" + "\n" +
                       R"({"rule_id":1008,"script":"","action":"logged"})" + "\n" +
                       R"({"type":"notice","event":"started","rule_id":1009,"script":"/x"})" + "\n");
  Outcome r = run("whitelist-from-log " + tmp / "log" + " --min-count 3", tmp);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "whitelist: []  # nothing fired often enough\n");
  EXPECT_NE(r.err.find("left out 1 unauthenticated lines, 1 blocked verdicts (--include-blocked), "
                       "1 every-script verdicts"), std::string::npos) << r.err;
  r = run("whitelist-from-log " + tmp / "log" + " --include-blocked --allow-global", tmp);
  ASSERT_EQ(r.rc, 0) << r.err;
  for (const char* id : {"1001", "1007", "1008"}) EXPECT_NE(r.out.find(std::string("- ") + id), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("1009"), std::string::npos) << r.out;
  r = run("whitelist-from-log " + tmp / "log" + " --dry-run", tmp);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "entry {script: '/srv/www/up\xe9.php', rules: [1001]} silences 2 verdicts:\n"
                   "  2026-12-21T02:07:34.120Z logged /up.php\n  2026-12-21T02:07:34.120Z logged /up.php\n");

  // With the install's key, a line counts wherever it stands when its MAC
  // is good; a forged or altered one never does.
  const std::string key = "0123456789abcdef0123456789abcdef";
  tmp.write("key", key + "\n");
  auto signed_line = [&](const std::string& obj) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const std::string body = obj.substr(0, obj.size() - 1);
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &n);
    std::string hex;
    char b[3];
    for (unsigned int i = 0; i < n; i++) std::snprintf(b, sizeof b, "%02x", mac[i]), hex += b;
    return body + R"(,"mac":")" + hex + "\"}";
  };
  const std::string good = signed_line(line);
  std::string altered = good;
  altered.replace(altered.find("1001"), 4, "1002");
  tmp.write("keyed.log", "[21-Dec-2026 02:07:34 UTC] " + good + "\n" + good + "\n" + line + "\n" + altered + "\n");
  r = run("whitelist-from-log " + tmp / "keyed.log" + " --key " + tmp / "key", tmp);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("      - 1001  # 2 times: upload then include"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("1002"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("left out 2 unauthenticated lines"), std::string::npos) << r.err;

  tmp.write("log", line + "\n" + line + "\n");
  r = run("whitelist-from-log " + tmp / "log" + " --min-count 2", tmp);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("  - script: '/srv/www/up\xe9.php'\n    rules:\n      - 1001  # 2 times: upload then include"),
            std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("1007"), std::string::npos) << r.out;
  // The entries are rule source: added to the source they silence the rule
  // for that script.
  tmp.write("src/a.yaml", kGood);
  const std::string wl = replace(r.out, "/srv/www/up\xe9.php", "/srv/www/up.php");
  tmp.write("src/b.yaml", wl + "tests:\n  - {function: include, flow: 'i|u|', args: [/tmp/x], script: /srv/www/up.php, expect: none}\n");
  r = run("test " + tmp / "src", tmp);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("3 passed, 0 failed"), std::string::npos) << r.out;

  // An application's white-list applies only when the call names it.
  tmp.write("src/b.yaml", "applications:\n  blog:\n" + replace(wl, "whitelist:\n", "") +
                              "tests:\n"
                              "  - {function: include, flow: 'i|u|', args: [/tmp/x], script: /srv/www/up.php, app: blog, expect: none}\n"
                              "  - {function: include, flow: 'i|u|', args: [/tmp/x], script: /srv/www/up.php, expect: {chain: 1001}}\n");
  r = run("test " + tmp / "src" + " --forms dump,flat", tmp);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("8 passed, 0 failed"), std::string::npos) << r.out;
}

// Script names that YAML would read otherwise unless quoted (a quote, a
// comment sign, a leading '-', non-ASCII bytes, a control byte) come back
// from the proposed entries exactly: each entry silences its own script,
// and only it. (A verdict's script never holds a ':': the engine keeps a
// script's name up to its first colon.)
TEST(VelkRulesCli, WhitelistFromLogQuotesEveryScriptName) {
  velk_test::TempDir tmp("velk-cli");
  const std::vector<std::string> scripts = {"/srv/it's.php", "/srv/a \"b\".php", "/srv/x #y.php",
                                            "- /srv/dash.php", "/srv/\xc3\xa9t\xc3\xa9.php",
                                            "/srv/tab\there.php"};
  std::string log;
  for (const std::string& sc : scripts) {
    std::string json;
    for (unsigned char c : sc) {
      if (c == '"' || c == '\\') json += '\\', json += char(c);
      else if (c == '\t') json += "\\t";
      else json += char(c);
    }
    log += R"({"type":"verdict","rule_id":1001,"rule_name":"upload then include","action":"logged","script":")" +
           json + "\"}\n";
  }
  tmp.write("log", log);
  Outcome r = run("whitelist-from-log " + tmp / "log", tmp);
  ASSERT_EQ(r.rc, 0) << r.err;
  std::string tests = "tests:\n";
  for (const std::string& sc : scripts) {
    // The test's script, written as YAML double-quoted text.
    std::string q = "\"";
    for (unsigned char c : sc) {
      if (c == '"' || c == '\\') q += '\\', q += char(c);
      else if (c == '\t') q += "\\t";
      else q += char(c);
    }
    q += "\"";
    tests += "  - {function: include, flow: 'i|u|', args: [/tmp/x], script: " + q + ", expect: none}\n";
  }
  tests += "  - {function: include, flow: 'i|u|', args: [/tmp/x], script: /srv/other.php, expect: {chain: 1001}}\n";
  tmp.write("src/a.yaml", kGood);
  tmp.write("src/b.yaml", r.out + tests);
  r = run("test " + tmp / "src" + " --forms dump,flat", tmp);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("18 passed, 0 failed"), std::string::npos) << r.out << r.err;
}

// The complete example of docs/RULES.md is a working source.
TEST(VelkRulesCli, TheDocumentedExamplePassesItsTests) {
  const std::string doc = slurp(std::string(VELK_SOURCE_DIR) + "/docs/RULES.md");
  const size_t start = doc.find("## A complete example");
  ASSERT_NE(start, std::string::npos);
  std::istringstream in(doc.substr(start, doc.find("\n## ", start + 1) - start));
  std::string line, yaml;
  while (std::getline(in, line))
    if (line.rfind("    ", 0) == 0) yaml += line.substr(4) + "\n";
  velk_test::TempDir tmp("velk-cli");
  tmp.write("example.yaml", yaml);
  const Outcome r = run("test " + tmp / "example.yaml" + " --forms dump,flat", tmp);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("16 passed, 0 failed"), std::string::npos) << r.out << r.err;
}

// The starter rules compiled (and installed, when the installer is built)
// into the fixed directory of a flow-check tool variant: the tool judges
// every case it can express (no arguments, level 0, group 0) as the cases
// say.
TEST(VelkRulesCli, StarterRulesJudgedByTheFlowCheckTool) {
  velk_test::TempDir tmp("velk-cli");
  const std::string root = VELK_RULES_TOOL_OPTS_DIR;
  fs::remove_all(root);
  const std::string compiled = tmp / "compiled";
  Outcome r = run("compile " + std::string(VELK_SOURCE_DIR) + "/rules -o " + compiled, tmp);
  ASSERT_EQ(r.rc, 0) << r.err;
  fs::create_directories(root);
  r = run("install " + compiled + " --root " + root + " --source " + std::string(VELK_SOURCE_DIR) + "/rules", tmp);
  if (r.rc != 0) {
    ASSERT_NE(r.err.find("not built"), std::string::npos) << r.err;
    // Without the installer the compiled directory is the installation.
    fs::remove_all(root);
    r = run("compile " + std::string(VELK_SOURCE_DIR) + "/rules -o " + root, tmp);
    ASSERT_EQ(r.rc, 0) << r.err;
  }
  struct Expect {
    const char* function;
    const char* flow;
    const char* script;
    const char* lines;
  };
  const Expect cases[] = {
      {"assert", "a|d|", "/var/www/html/index.php", "RECOGNIZER: 4\nCHAIN_ID: 1007\nRESULT: 1\n"},
      // Decoded data then eval tests the code evaluated: without it, only
      // the internal rule records the eval.
      {"eval", "e|d|", "/var/www/html/index.php", "RECOGNIZER: 5\nCHAIN_ID: 120001\nRESULT: 1\n"},
      {"eval", "e|i|i|i|i|d|", "/var/www/html/index.php", "RECOGNIZER: 5\nCHAIN_ID: 120001\nRESULT: 1\n"},
      {"assert", "a|i|d|", "/var/www/html/index.php", "RECOGNIZER: 4\nCHAIN_ID: 1007\nRESULT: 1\n"},
      {"assert", "a|i|", "/var/www/html/index.php", "RECOGNIZER: 0\nCHAIN_ID: 0\nRESULT: 0\n"},
      {"exec", "s|", "/var/www/html/xmlrpc.php", "RECOGNIZER: 4\nCHAIN_ID: 2001\nRESULT: 1\n"},
      {"exec", "s|", "/var/www/html/index.php", "RECOGNIZER: 0\nCHAIN_ID: 0\nRESULT: 0\n"},
      // An include after an upload with no argument to look at: no verdict.
      {"include", "i|u|", "/var/www/html/index.php", "RECOGNIZER: 0\nCHAIN_ID: 0\nRESULT: 0\n"},
  };
  for (const Expect& c : cases) {
    const std::string cmd = std::string(VELK_RULES_TOOL_BIN) + " " + c.function + " " + shell_quote(c.flow) + " " +
                            c.script + " >" + tmp / "tool.out";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(slurp(tmp / "tool.out"), c.lines) << c.function << " " << c.flow;
  }
  fs::remove_all(root);
}

}  // namespace
