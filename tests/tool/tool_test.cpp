// velk_flow_check end to end: the tool is run as a process (the variant
// built for a fixed options directory in the build tree) against rule files
// written by the rule writers, and its exit status, standard output and
// standard error are compared whole.
//
// The fixed directory is a symbolic link that each test points at its own
// fresh directory under /tmp, so the fixtures never lie in the build tree;
// CTest serialises these tests with a resource lock on that link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "rulewriter/demo_rules.h"
#include "rulewriter/flat_writer.h"
#include "rulewriter/rule_db_writer.h"
#include "rulewriter/script_rules_writer.h"
#include "rulewriter/whitelist_writer.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace rw = velk::rw;

constexpr const char kUsage[] =
    "Should be arg 1 & 2: velk_flow_check mail \"ev|kl|fg\"\n"
    "First arg is function name(for is_mail rules), second - flow";
constexpr const char kEmptyFlow[] = "Flow shouldn't be empty\n";
constexpr const char kNoRules[] = "Can't read .rules file\n";
constexpr const char kTestScript[] = "test_1234567890_asdfghjdggdfgdhsgahgfdh.p3hp333";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string lines(int recognizer, int chain_id, int result) {
  return "RECOGNIZER: " + std::to_string(recognizer) + "\nCHAIN_ID: " + std::to_string(chain_id) +
         "\nRESULT: " + std::to_string(result) + "\n";
}

struct ToolRun {
  int status = -1;  // exit status; -1 when the tool did not exit normally
  std::string out;
  std::string err;
};

// A fresh /tmp directory with an "opts" directory inside that the tool's
// fixed options directory links to while the object lives. The tool's
// outputs are captured in files beside "opts", never in it.
class ToolDir {
 public:
  ToolDir() {
    fs::create_directory(opts());
    std::string link_text = VELK_TOOL_TEST_OPTS_DIR;
    while (link_text.size() > 1 && link_text.back() == '/') link_text.pop_back();
    link_ = link_text;
    // A link left by an interrupted run is replaced; anything else in its
    // place is not ours to remove.
    if (fs::is_symlink(fs::symlink_status(link_))) fs::remove(link_);
    fs::create_directory_symlink(opts(), link_);
  }
  ~ToolDir() {
    std::error_code ec;
    fs::remove(link_, ec);
  }
  ToolDir(const ToolDir&) = delete;
  ToolDir& operator=(const ToolDir&) = delete;

  fs::path opts() const { return root_ / "opts"; }
  // Path of rel under the options directory, its directory created.
  std::string operator/(const std::string& rel) const {
    const fs::path p = opts() / rel;
    fs::create_directories(p.parent_path());
    return p.string();
  }

  // Runs the tool with args (after the program name).
  ToolRun run(const std::vector<std::string>& args) const {
    const std::string out = (root_ / "stdout").string();
    const std::string err = (root_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv = {const_cast<char*>(VELK_TOOL_TEST_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, VELK_TOOL_TEST_BIN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ToolRun r;
    if (rc != 0) throw std::runtime_error("cannot run " + std::string(VELK_TOOL_TEST_BIN));
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

 private:
  const velk_test::TempDir tmp_{"velk-tool"};
  const fs::path root_ = tmp_.path();
  fs::path link_;
};

// ---- Fixtures -----------------------------------------------------------------

constexpr const char kScript[] = "/srv/app/up.php";
constexpr const char kAdmin[] = "/srv/app/admin.php";

// The region-dump database: a common rule (7) and an internal one (130000)
// in always groups, a rule (9) only in a group that is not always, and a
// white-list that keeps rule 7 from firing in the admin script.
void install_chains(const ToolDir& d) {
  rw::RuleDb db;
  db.functions = {{"eval", "e00"}, {"include", "i00"}, {"getenv", "g00"}};
  db.rules = {
      {.id = 7, .name = "eval chain", .flow_pattern = "^e\\|"},
      {.id = 119999, .name = "last common id", .flow_pattern = "^k\\|"},
      {.id = 130000, .name = "internal chain", .flow_pattern = "^x\\|"},
      {.id = 9, .name = "on request only", .flow_pattern = "^g\\|"},
  };
  db.groups = {
      {.id = 1, .name = "main", .always = 1, .refs = {7, 119999}},
      {.id = 2, .name = "internal", .always = 1, .refs = {130000}},
      {.id = 5, .name = "asked for", .always = 0, .refs = {9}},
  };
  db.write(d / ".rules");
  rw::write_bytes_file(d / ".velk-lock", "");
  rw::write_bytes_file(d / "rules_whitelist", rw::whitelist_v4_bytes({rw::WlRecord(kAdmin, {7})}));
}

// Per-script rules: 3001 for kScript, 3002 for the tool's fixed script name,
// 3003 for every script.
void install_script_rules(const ToolDir& d) {
  const std::string dir = "phpvelk.compiled.rules/";
  rw::ScriptRules{.rules = {{.id = 3001, .name = "up.php", .flow_pattern = "^f\\|"}}}.write(
      d / (dir + "up.srule"));
  rw::ScriptRules{.rules = {{.id = 3002, .name = "fixed name", .flow_pattern = "^t\\|"}}}.write(
      d / (dir + "fixed.srule"));
  rw::ScriptRules{.rules = {{.id = 3003, .name = "every script", .flow_pattern = "^a\\|"}}}.write(
      d / (dir + "all.srule"));
  rw::ScriptList{.entries = {{kScript, "up"}, {kTestScript, "fixed"}, {"*", "all"}}}.write(
      d / (dir + "autorules.slist"));
}

// A flat database beside the region dump: the loader takes it first, so the
// chain groups of the dump are not there.
void install_flat(const ToolDir& d) {
  rw::FlatFile f;
  f.signature = 77;
  f.databases = {{{.expression = "^e\\|", .id = 1}}};
  rw::FlatRule rule;
  rule.id = 55;
  rule.required = {1};
  rw::FlatFunction eval;
  eval.name = "eval";
  eval.letter = 'e';
  eval.flow_db = 0;
  eval.rules = {rule};
  f.functions = {eval};
  rw::write_flat_file(d / ".rules.v2", f);
}

enum Install { kNothing, kChains, kChainsAndScripts, kFlatAndScripts, kDamaged };

void install(const ToolDir& d, Install what) {
  switch (what) {
    case kNothing:
      return;
    case kChains:
      install_chains(d);
      return;
    case kChainsAndScripts:
      install_chains(d);
      install_script_rules(d);
      return;
    case kFlatAndScripts:
      install_chains(d);
      install_script_rules(d);
      install_flat(d);
      return;
    case kDamaged:
      rw::write_bytes_file(d / ".rules", "not a region dump");
      rw::write_bytes_file(d / ".velk-lock", "");
      return;
  }
}

struct ToolCase {
  const char* name;
  Install files;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Shown by GoogleTest and CTest in place of the record's bytes.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class ToolTest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolTest, StatusAndOutput) {
  const ToolCase& c = GetParam();
  ToolDir d;
  install(d, c.files);
  const ToolRun r = d.run(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

const ToolCase kCases[] = {
    // Argument checks come before any file is read.
    {"NoArguments", kChains, {}, 255, "", kUsage},
    {"OnlyFunction", kChains, {"eval"}, 255, "", kUsage},
    {"EmptyFlowWithoutFiles", kNothing, {"eval", ""}, 254, "", kEmptyFlow},
    {"EmptyFlowWithScript", kChains, {"eval", "", kScript}, 254, "", kEmptyFlow},
    {"NoRuleFiles", kNothing, {"eval", "e|"}, 252, "", kNoRules},
    {"DamagedRules", kDamaged, {"eval", "e|"}, 252, "", kNoRules},
    // Region-dump database: the always groups, then the script rules.
    {"CommonRule", kChains, {"eval", "e|i|"}, 0, lines(4, 7, 1), ""},
    {"HighestCommonId", kChains, {"eval", "k|"}, 0, lines(4, 119999, 1), ""},
    {"InternalRule", kChains, {"eval", "x|e|"}, 0, lines(5, 130000, 1), ""},
    {"NonMatchingFlow", kChains, {"eval", "i|e|"}, 0, lines(0, 0, 0), ""},
    {"GroupNotAlways", kChains, {"getenv", "g|"}, 0, lines(0, 0, 0), ""},
    {"WhiteListedForScript", kChains, {"eval", "e|", kAdmin}, 0, lines(0, 0, 0), ""},
    {"ExtraArgumentsIgnored", kChains, {"eval", "e|", kScript, "x", "y"}, 0, lines(4, 7, 1), ""},
    {"ScriptRuleByScriptArgument", kChainsAndScripts, {"fopen", "f|", kScript}, 0, lines(4, 3001, 1), ""},
    {"ScriptRuleOfOtherScript", kChainsAndScripts, {"fopen", "f|", kAdmin}, 0, lines(0, 0, 0), ""},
    {"FixedScriptName", kChainsAndScripts, {"fopen", "t|"}, 0, lines(4, 3002, 1), ""},
    {"FixedNameOnlyWithoutScript", kChainsAndScripts, {"fopen", "t|", kScript}, 0, lines(0, 0, 0), ""},
    {"RuleForEveryScript", kChainsAndScripts, {"fopen", "a|", kAdmin}, 0, lines(4, 3003, 1), ""},
    {"GroupRuleBeforeScriptRule", kChainsAndScripts, {"eval", "e|", kScript}, 0, lines(4, 7, 1), ""},
    // Flat database: no chain groups, only the script rules can match.
    {"FlatHidesChainRule", kFlatAndScripts, {"eval", "e|"}, 0, lines(0, 0, 0), ""},
    {"FlatScriptRule", kFlatAndScripts, {"fopen", "f|", kScript}, 0, lines(4, 3001, 1), ""},
    {"FlatRuleForEveryScript", kFlatAndScripts, {"fopen", "a|"}, 0, lines(4, 3003, 1), ""},
    {"FlatNonMatching", kFlatAndScripts, {"fopen", "q|", kScript}, 0, lines(0, 0, 0), ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, ToolTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ToolCase>& i) { return std::string(i.param.name); });

// The demo's rule set gives what the demo shows for each of its flows.
TEST(ToolDemo, SampleRuleSet) {
  ToolDir d;
  rw::write_demo_rules(d.opts().string());
  for (const rw::DemoCase& c : rw::demo_cases()) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> args = {c.function, c.flow};
    if (!c.script.empty()) args.push_back(c.script);
    const ToolRun r = d.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, lines(c.recognizer, c.chain_id, c.result));
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
