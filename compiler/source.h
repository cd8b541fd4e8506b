// The rule source: one YAML file, or a directory of them merged in name
// order, describing a whole installation (docs/RULES.md is the reference).
//
// read_source() parses and checks a source into a Source value; every
// problem becomes a Diagnostic with the file, line and column of the YAML
// node it is about (yaml-cpp marks, shown 1-based). Parsing never throws
// and never stops at the first error: a rule author sees every fault of one
// pass.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::compiler {

// Where a value was written.
struct Pos {
  std::string file;
  int line = 0;  // 1-based; 0 = unknown
  int col = 0;   // 1-based
};

struct Diagnostic {
  enum Level { kError, kWarning, kNote };
  Level level = kError;
  Pos pos;
  std::string text;
};

// "file:line:col: error: text".
std::string format(const Diagnostic& d);

// A regular expression as written, with the position of its text.
struct Regex {
  std::string source;
  bool caseless = false;
  Pos pos;
};

// An argument matcher: exactly one of prefix and regex.
struct ArgMatcher {
  std::optional<std::string> prefix;
  std::optional<Regex> regex;
  Pos pos;
};

// The flow test: exactly one of regex, prefix and first.
struct FlowTest {
  std::optional<Regex> regex;
  std::optional<std::string> prefix;
  std::optional<char> first;
  Pos pos;
};

struct ScriptTest {
  std::optional<std::string> suffix;
  std::optional<Regex> regex;
  Pos pos;
};

// One name of a false-positive set: a script name (or ending) and the flows
// that are known false positives for it.
struct FpEntry {
  std::string script;
  std::vector<Regex> flows;
  Pos pos;
};

enum class RuleKind { kFlow, kDangerMark, kDangerMarkOrExclude, kMail, kRequestStart };
enum class Mark { kNone, kMark, kMarkNoFp };

struct Rule {
  int64_t id = 0;
  std::string name;
  FlowTest flow;
  std::optional<std::vector<std::string>> functions;
  ArgMatcher any_arg, arg0, arg1;
  std::optional<std::string> arg_suffix;
  std::optional<ScriptTest> script;
  int level = 0;
  int type = 0;
  bool shadow = false;  // mode: log, the rule only logs while the others block
  RuleKind kind = RuleKind::kFlow;
  Mark mark = Mark::kNone;
  std::optional<std::vector<FpEntry>> false_positives;  // the rule's own set
  std::vector<std::string> targets;
  bool refuse_target_param = false;   // flag 2
  bool refuse_target_script = false;  // flag 1
  bool refuse_read_or_target = false; // flag 4
  // An expression of the rule that runs out of its match budget makes the
  // rule match as a limit verdict: acted on (block) or only recorded (log,
  // the default).
  bool block_on_limit = false;
  // Conditions on the request's inputs (velk/inputs.h): VELK_REQ_* kinds
  // (from_request, request_adds), the argument they look at (-1: any) and
  // the VELK_FACT_* facts that must hold.
  uint32_t request_kinds = 0;
  int request_arg = -1;
  uint32_t facts = 0;
  Pos request_pos;
  Pos pos;
};

// The rule's condition word, as both forms store it (0: none).
uint32_t request_cond(const Rule& r);

struct Function {
  std::string name;
  char letter = 0;
  char check = '0';  // '0', '2', '4' or '6'
  bool extra = false;
  Pos pos;
};

struct ParamPattern {
  Regex regex;
  bool logger = false;  // a match also switches the RCE-logger mode on
};

struct Group {
  uint32_t id = 0;
  std::string name;
  bool always = false;
  std::vector<int64_t> rules;
  std::vector<Pos> rule_pos;
  Pos pos;
};

// One white-list entry: rule ids that must not fire for a script ("" =
// every script; an empty id list with all: true = every rule).
struct WhitelistEntry {
  std::string script;
  std::vector<uint32_t> rules;
  bool all = false;
  Pos pos;
};

struct ScriptRules {
  std::string script;  // as the engine keeps the current script, or "*"
  std::vector<Rule> rules;
  Pos pos;
};

// One request input a test case gives (velk_inputs_add).
struct CaseInput {
  int source = 0;  // VELK_INPUT_*
  int part = 0;    // VELK_INPUT_VALUE or VELK_INPUT_KEY
  std::string name;
  std::string bytes;
};

// The request a test case runs in.
struct CaseRequest {
  std::vector<CaseInput> inputs;
  std::optional<std::string> body;
  std::string content_type;
  uint32_t request_facts = 0;
  uint32_t call_facts = 0;
};

struct TestCase {
  std::string name;
  CaseRequest request;
  std::string function;
  std::string flow;
  std::vector<std::string> args;
  std::string script;  // empty: the engine's placeholder name
  int level = 0;
  int group = 0;
  std::string app;     // application white-list to load; empty = default
  bool dump = true, flat = true;  // the database forms the case runs in
  // Expected verdict.
  int chain = 0;
  int recognizer = 0;
  int result = 0;
  std::optional<std::string> mark;  // expected first flow character after the check
  Pos pos;
};

struct Source {
  std::vector<std::string> files;  // in merge order
  int64_t signature = 0;
  std::vector<Function> functions;
  std::vector<ParamPattern> param_patterns;
  std::vector<std::string> domains;
  std::vector<std::string> targets;
  std::vector<FpEntry> false_positives;  // the global set
  std::optional<Regex> exclude_list;
  std::vector<Group> groups;
  std::vector<Rule> rules;
  std::vector<WhitelistEntry> whitelist;
  std::map<std::string, std::vector<WhitelistEntry>> applications;
  std::vector<ScriptRules> scripts;
  std::vector<TestCase> tests;

  const Function* function(const std::string& name) const;
  const Rule* rule(int64_t id) const;
};

// The literal a regular expression matches exactly when it is one (after a
// leading '^', which anchoring makes redundant), else false.
bool regex_literal(const Regex& re, std::string* out);

// Ids at or above it are reported through the internal recognizer.
inline constexpr int64_t kInternalIdFirst = 120000;

// Reads path (a file, or a directory whose *.yaml / *.yml files are merged
// in name order) and checks it. Returns false when any error was found;
// warnings and notes do not count.
bool read_source(const std::string& path, Source* out, std::vector<Diagnostic>* diags);
// Several sources merged in the order given, as the files of one directory.
bool read_source(const std::vector<std::string>& paths, Source* out, std::vector<Diagnostic>* diags);

}  // namespace velk::compiler
