// Rule source reader (see source.h).
//
// The YAML document is walked by hand rather than converted with yaml-cpp's
// as<T>(): every key is checked against the keys its map may hold (a typo is
// an error, not a silently ignored setting), every value's type is checked
// where it is read, and each message carries the mark of the node it is
// about. Duplicate keys in one map are errors too (yaml-cpp keeps both).
#include "compiler/source.h"

#include "compiler/backtrack.h"

#include <pcre.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "include/velk/inputs.h"

namespace velk::compiler {

std::string format(const Diagnostic& d) {
  static const char* const kLevel[] = {"error", "warning", "note"};
  std::ostringstream out;
  out << d.pos.file;
  if (d.pos.line > 0) out << ':' << d.pos.line << ':' << d.pos.col;
  out << ": " << kLevel[d.level] << ": " << d.text;
  return out.str();
}

// Searches in order and returns a pointer into the functions vector, which holds until that vector
// next changes; null when no function has the name.
const Function* Source::function(const std::string& name) const {
  for (const Function& f : functions)
    if (f.name == name) return &f;
  return nullptr;
}

// Packs a rule's request conditions into one word: the kinds, then the argument slot, then the
// facts. The slot is stored plus one, so slot 0 becomes 1 and slot 9 becomes 10, and 0 is left to
// mean that no slot was named (request_arg -1). With no kinds set the slot is dropped, as it would
// qualify nothing.
uint32_t request_cond(const Rule& r) {
  uint32_t c = r.request_kinds & VELK_REQ_KINDS_MASK;
  if (c != 0 && r.request_arg >= 0) c |= uint32_t(r.request_arg + 1) << VELK_REQ_ARG_SHIFT;
  return c | (r.facts << VELK_REQ_FACT_SHIFT);
}

// Looks through the general rules only; rules written under scripts are held in ScriptRules and
// are not found here. Null when there is none.
const Rule* Source::rule(int64_t id) const {
  for (const Rule& r : rules)
    if (r.id == id) return &r;
  return nullptr;
}

namespace {

// Reads source files into one Source. file() is called once per file and adds to what earlier
// files gave, finish() once after the last to check references between them, and ok() then tells
// whether an error was reported. Problems are collected and reading goes on where it can, so one
// run shows many of them; a Source filled while errors_ is above 0 may hold incomplete entries.
class Reader {
 public:
  Reader(Source* src, std::vector<Diagnostic>* diags) : src_(src), diags_(diags) {}

  void file(const std::string& path);
  void finish();
  bool ok() const { return errors_ == 0; }

 private:
  Pos pos(const YAML::Node& n) const {
    Pos p{file_, 0, 0};
    const YAML::Mark m = n.Mark();
    if (m.line >= 0) {
      p.line = m.line + 1;
      p.col = m.column + 1;
    }
    return p;
  }
  // Errors must be reported through here, because the count is what ok() tests and what rule() and
  // tests() compare before and after to see whether an item was read cleanly. A warning leaves the
  // count alone.
  void error(const Pos& p, const std::string& text) {
    diags_->push_back({Diagnostic::kError, p, text});
    ++errors_;
  }
  void error(const YAML::Node& n, const std::string& text) { error(pos(n), text); }
  void warning(const Pos& p, const std::string& text) {
    diags_->push_back({Diagnostic::kWarning, p, text});
  }

  // Checks that n is a map whose keys are all in allowed, each once.
  bool keys(const YAML::Node& n, const char* what, std::initializer_list<const char*> allowed);
  bool is_map(const YAML::Node& n, const char* what) {
    if (n.IsMap()) return true;
    error(n, std::string(what) + " must be a map");
    return false;
  }
  bool is_seq(const YAML::Node& n, const char* what) {
    if (n.IsSequence()) return true;
    error(n, std::string(what) + " must be a list");
    return false;
  }
  bool str(const YAML::Node& n, const char* what, std::string* out);
  bool integer(const YAML::Node& n, const char* what, int64_t lo, int64_t hi, int64_t* out);
  bool boolean(const YAML::Node& n, const char* what, bool* out);
  bool str_list(const YAML::Node& n, const char* what, std::vector<std::string>* out);
  bool regex(const YAML::Node& n, const char* what, Regex* out, bool caseless = false);

  void functions(const YAML::Node& n);
  void param_patterns(const YAML::Node& n);
  void anchoring(const YAML::Node& n, const std::string& re);
  void fp_set(const YAML::Node& n, std::vector<FpEntry>* out);
  void groups(const YAML::Node& n);
  bool rule(const YAML::Node& n, Rule* out);
  void request_conditions(const YAML::Node& n, Rule* r);
  bool facts(const YAML::Node& n, uint32_t* out, bool call);
  void case_request(const YAML::Node& n, CaseRequest* out);
  void case_inputs(const YAML::Node& n, int source, const std::string& top, CaseRequest* out, int depth);
  void matcher(const YAML::Node& n, const char* what, ArgMatcher* out);
  void whitelist(const YAML::Node& n, std::vector<WhitelistEntry>* out);
  void scripts(const YAML::Node& n);
  void tests(const YAML::Node& n);

  Source* src_;
  std::vector<Diagnostic>* diags_;
  std::string file_;
  int errors_ = 0;
  bool have_signature_ = false;
  // Ids of rules that were written but had errors: references to them are
  // not reported again as dangling.
  std::set<int64_t> bad_rule_ids_;
  // Where each rule id was first written.
  std::map<int64_t, Pos> rule_ids_;
  // Ids and names already given, so that each check of one is a lookup.
  std::set<uint32_t> group_ids_;
  // Kept across files, so a script whose rules are split over two files is reported as given
  // twice.
  std::set<std::string> script_names_;
  std::map<std::string, Pos> function_names_;  // where each function was given

  // False, with an error at the offending node, when the document nests
  // deeper than kMaxDepth or expands (aliases counted at every use) to
  // more than kMaxNodes nodes: its reading would then take more time and
  // memory than any real rule source needs.
  bool shape_ok(const YAML::Node& doc);
  static constexpr int kMaxDepth = 32;
  static constexpr size_t kMaxNodes = 1000000;
};

// Walks the tree with its own stack rather than by recursion, so a deep document does not use up
// the call stack here. An aliased node is counted each time it is reached: seven nested lists that
// each repeat the one below ten times expand to over ten million nodes and are refused at the
// limit. It has to run before the other methods, which would follow the same aliases in full.
bool Reader::shape_ok(const YAML::Node& doc) {
  struct Item {
    YAML::Node node;
    int depth;
  };
  std::vector<Item> todo{{doc, 0}};
  size_t seen = 0;
  while (!todo.empty()) {
    Item it = std::move(todo.back());
    todo.pop_back();
    if (++seen > kMaxNodes) {
      error(it.node, "the document expands to more than " + std::to_string(kMaxNodes) +
                         " nodes (an alias repeated within aliases?); a rule source never needs that many");
      return false;
    }
    // The document itself is depth 0, so 32 levels below it pass and the 33rd is refused.
    if (it.depth > kMaxDepth) {
      error(it.node, "nested too deeply (more than " + std::to_string(kMaxDepth) + " levels)");
      return false;
    }
    if (it.node.IsSequence()) {
      for (const auto& child : it.node) todo.push_back({child, it.depth + 1});
    } else if (it.node.IsMap()) {
      for (const auto& kv : it.node) {
        todo.push_back({kv.first, it.depth + 1});
        todo.push_back({kv.second, it.depth + 1});
      }
    }
  }
  return true;
}

// A key that is not a scalar is taken as empty text and so reported as unknown. The whole map is
// looked at before returning, so each wrong key gets its own message. Callers skip the item on
// false, except file(), which reads the known keys anyway and so shows further errors in the same
// run.
bool Reader::keys(const YAML::Node& n, const char* what, std::initializer_list<const char*> allowed) {
  if (!is_map(n, what)) return false;
  std::set<std::string> seen;
  bool good = true;
  for (const auto& kv : n) {
    const std::string k = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
    if (std::find_if(allowed.begin(), allowed.end(), [&](const char* a) { return k == a; }) ==
        allowed.end()) {
      std::string list;
      for (const char* a : allowed) list += std::string(list.empty() ? "" : ", ") + a;
      error(kv.first, "unknown key '" + k + "' in " + what + " (expected one of: " + list + ")");
      good = false;
    } else if (!seen.insert(k).second) {
      error(kv.first, "key '" + k + "' given twice in " + what);
      good = false;
    }
  }
  return good;
}

// Takes a plain scalar as its text, so an unquoted 12 or true is read as "12" or "true", while a
// key left without a value is null and refused. *out is written only on success.
bool Reader::str(const YAML::Node& n, const char* what, std::string* out) {
  if (!n.IsScalar()) {
    error(n, std::string(what) + " must be a text");
    return false;
  }
  // Every text ends up NUL-terminated in the database (names, patterns,
  // script names): a NUL inside would cut it there.
  if (n.Scalar().find('\0') != std::string::npos) {
    error(n, std::string(what) + " holds a NUL character (\\0); the engine's texts end at one");
    return false;
  }
  *out = n.Scalar();
  return true;
}

namespace {

// True when the expression source holds an escape that stands for the NUL
// character: "\0" (alone or as an octal "\00", "\000"), "\x00", "\x{0}".
// The engine's subjects are texts that end at a NUL, so such a test could
// never match what it seems to.
bool nul_escape(const std::string& re) {
  for (size_t i = 0; i + 1 < re.size(); ++i) {
    if (re[i] != '\\') continue;
    const char e = re[i + 1];
    if (e == '0') {
      // Runs over at most two more zeros, then looks at what follows. "\012" is a newline: the
      // loop stops at '1' and the escape passes. In "\08" the '8' is no octal digit, so the escape
      // ended as NUL and is refused.
      size_t j = i + 2;
      while (j < re.size() && j < i + 4 && re[j] == '0') ++j;
      if (j >= re.size() || re[j] < '1' || re[j] > '7') return true;
    } else if (e == 'x') {
      size_t j = i + 2;
      const bool brace = j < re.size() && re[j] == '{';
      if (brace) ++j;
      size_t digits = 0;
      while (j < re.size() && re[j] == '0') ++j, ++digits;
      // More hexadecimal digits after the zeros make it another character: "\x0a" stops after one
      // zero with 'a' still to come, and "\x{0041}" goes on to 4. Without a brace an escape takes
      // two digits at most, so in "\x00a" the 'a' is ordinary text and the escape is NUL.
      const bool more_hex = j < re.size() && std::isxdigit(static_cast<unsigned char>(re[j])) && (brace || digits < 2);
      if (digits > 0 && !more_hex && (!brace || (j < re.size() && re[j] == '}'))) return true;
    }
    ++i;  // the escaped character is not an escape itself
  }
  return false;
}

}  // namespace

// Reads the scalar in base 10 and requires the whole of it to be used: "12abc" stops after two
// characters and "0x10" after one, so both are refused, and "010" is 10. A number too large for
// long long gets the same range message as one outside [lo, hi]. *out is untouched on failure, so
// callers keep their default.
bool Reader::integer(const YAML::Node& n, const char* what, int64_t lo, int64_t hi, int64_t* out) {
  std::string s;
  if (!n.IsScalar()) {
    error(n, std::string(what) + " must be a number");
    return false;
  }
  s = n.Scalar();
  size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(s, &used, 10);
  } catch (const std::out_of_range&) {
    error(n, std::string(what) + " " + s + " is out of range [" + std::to_string(lo) + ", " +
                 std::to_string(hi) + "]");
    return false;
  } catch (const std::exception&) {
    used = 0;
  }
  if (s.empty() || used != s.size()) {
    error(n, std::string(what) + " must be a number, not '" + s + "'");
    return false;
  }
  if (v < lo || v > hi) {
    error(n, std::string(what) + " " + s + " is out of range [" + std::to_string(lo) + ", " +
                 std::to_string(hi) + "]");
    return false;
  }
  *out = v;
  return true;
}

// The return value says whether the read worked; the setting itself goes to *out. Only these four
// lower-case words are taken, so "on", "True" and "1" are errors.
bool Reader::boolean(const YAML::Node& n, const char* what, bool* out) {
  if (n.IsScalar()) {
    const std::string& s = n.Scalar();
    if (s == "true" || s == "yes") return *out = true, true;
    if (s == "false" || s == "no") return *out = false, true;
  }
  error(n, std::string(what) + " must be true or false");
  return false;
}

// Goes on past a bad item and still appends the good ones. On true the list has one entry per item
// in the same order, which facts() and the refuse flags rely on to find the node of the nth text.
bool Reader::str_list(const YAML::Node& n, const char* what, std::vector<std::string>* out) {
  if (!is_seq(n, what)) return false;
  bool good = true;
  for (const auto& item : n) {
    std::string s;
    if (str(item, what, &s))
      out->push_back(s);
    else
      good = false;
  }
  return good;
}

// Fills source, pos and caseless, and compiles the expression only to learn whether it is valid;
// the compiled form is released at once. source may already be set when this returns false, so
// callers must use *out only on true.
bool Reader::regex(const YAML::Node& n, const char* what, Regex* out, bool caseless) {
  if (!str(n, what, &out->source)) return false;
  out->pos = pos(n);
  out->caseless = caseless;
  if (nul_escape(out->source)) {
    error(n, std::string(what) + " holds an escape for the NUL character (\\0, \\x00); the engine's texts end at one");
    return false;
  }
  const char* msg = nullptr;
  int offset = 0;
  pcre* re = pcre_compile(out->source.c_str(), caseless ? PCRE_CASELESS : 0, &msg, &offset, nullptr);
  if (re == nullptr) {
    // Moves the column from the start of the scalar to the byte where PCRE stopped: column 10 and
    // offset 3 give 13, or 14 for a quoted text, which yaml-cpp tags "!".
    Pos p = out->pos;
    // A quoted scalar's mark is its opening quote.
    if (p.line > 0) p.col += offset + (n.Tag() == "!" ? 1 : 0);
    error(p, std::string(what) + " does not compile: " + msg + " (at offset " +
                 std::to_string(offset) + ")");
    return false;
  }
  pcre_free(re);
  return true;
}

void Reader::functions(const YAML::Node& n) {
  if (!is_map(n, "functions")) return;
  for (const auto& kv : n) {
    Function f;
    f.pos = pos(kv.first);
    if (!str(kv.first, "function name", &f.name)) continue;
    // Also across the files of a directory.
    if (const auto other = function_names_.find(f.name); other != function_names_.end()) {
      error(kv.first, "function '" + f.name + "' given twice (first at " + other->second.file + ":" +
                          std::to_string(other->second.line) + ")");
      continue;
    }
    // Recorded before the rest of the entry is checked, so that a function with, say, a bad letter
    // is reported once and not again by finish() for each rule that names it.
    function_names_.emplace(f.name, f.pos);
    const YAML::Node& v = kv.second;
    if (!keys(v, "function", {"letter", "check", "extra"})) continue;
    std::string letter;
    if (!v["letter"]) {
      error(v, "function '" + f.name + "' needs a letter");
      continue;
    }
    if (!str(v["letter"], "letter", &letter)) continue;
    if (letter.size() != 1 || letter[0] < 'a' || letter[0] > 'z') {
      error(v["letter"], "letter must be one lower-case letter a-z, not '" + letter + "'");
      continue;
    }
    f.letter = letter[0];
    if (v["check"]) {
      std::string c;
      if (!str(v["check"], "check", &c)) continue;
      // The digits add up as bits: domains is 2, patterns is 4, and both is 6. Without a check key
      // the field keeps its default.
      static const std::pair<const char*, char> kChecks[] = {
          {"none", '0'}, {"domains", '2'}, {"patterns", '4'}, {"both", '6'}};
      bool found = false;
      for (const auto& [name, digit] : kChecks)
        if (c == name) f.check = digit, found = true;
      if (!found) {
        error(v["check"], "check must be none, patterns, domains or both, not '" + c + "'");
        continue;
      }
    }
    if (v["extra"] && !boolean(v["extra"], "extra", &f.extra)) continue;
    src_->functions.push_back(f);
  }
}

// An item is either the expression alone or a map that can add caseless and logger. The source
// order is kept. anchoring() is asked only about expressions that compiled.
void Reader::param_patterns(const YAML::Node& n) {
  if (!is_seq(n, "parameter_patterns")) return;
  for (const auto& item : n) {
    ParamPattern p;
    if (item.IsScalar()) {
      if (regex(item, "parameter pattern", &p.regex)) {
        anchoring(item, p.regex.source);
        src_->param_patterns.push_back(p);
      }
      continue;
    }
    if (!keys(item, "parameter pattern", {"regex", "caseless", "logger"})) continue;
    bool caseless = false;
    if (item["caseless"] && !boolean(item["caseless"], "caseless", &caseless)) continue;
    if (item["logger"] && !boolean(item["logger"], "logger", &p.logger)) continue;
    if (!item["regex"]) {
      error(item, "parameter pattern needs a regex");
      continue;
    }
    if (regex(item["regex"], "parameter pattern", &p.regex, caseless)) {
      anchoring(item["regex"], p.regex.source);
      src_->param_patterns.push_back(p);
    }
  }
}

// The engine matches a parameter pattern from the argument's first byte. A
// pattern that says neither "at the start" ('^', '\A') nor "anywhere"
// (a leading '[\s\S]*', '.*' or '(?s)') finds a word only at the start,
// which is seldom what was meant.
void Reader::anchoring(const YAML::Node& n, const std::string& re) {
  // Compares leading text only, without parsing the expression: "^eval" and ".*eval" pass quietly
  // and "eval" is warned about. So is "(?i)eval", since "(?i)" is listed only with '^' or
  // "[\s\S]*" after it. This is a warning, so the pattern is kept either way.
  for (const char* lead : {"^", "\\A", "[\\s\\S]*", "[\\S\\s]*", ".*", "(?s)", "(?i)^", "(?i)[\\s\\S]*"})
    if (re.rfind(lead, 0) == 0) return;
  warning(pos(n), "parameter pattern '" + re + "' is matched from the argument's first byte only: begin it "
                  "with '[\\s\\S]*?' to find it anywhere, or with '^' to say it must start the argument");
}

// Serves both the general set and a rule's own. The duplicate check covers one call, so the same
// script may be listed under two rules or in two files. A flow that fails to compile is reported
// and left out of its entry.
void Reader::fp_set(const YAML::Node& n, std::vector<FpEntry>* out) {
  if (!is_seq(n, "false_positives")) return;
  std::set<std::string> seen;
  for (const auto& item : n) {
    if (!keys(item, "false positive", {"script", "flows"})) continue;
    FpEntry e;
    e.pos = pos(item);
    if (!item["script"]) {
      error(item, "false positive needs a script (a script name or ending)");
      continue;
    }
    if (!str(item["script"], "script", &e.script)) continue;
    if (e.script.empty()) {
      error(item["script"], "false-positive script must not be empty");
      continue;
    }
    if (!seen.insert(e.script).second) {
      error(item["script"], "false-positive script '" + e.script + "' given twice in one set");
      continue;
    }
    if (item["flows"]) {
      if (!is_seq(item["flows"], "flows")) continue;
      for (const auto& f : item["flows"]) {
        Regex r;
        if (regex(f, "false-positive flow", &r)) e.flows.push_back(r);
      }
    }
    out->push_back(e);
  }
}

// Reads which rules each group holds without looking them up, because a rule may stand further
// down or in a later file; finish() resolves them. A repeated group id is reported but the group
// is still added, so its rule references are checked too.
void Reader::groups(const YAML::Node& n) {
  if (!is_seq(n, "groups")) return;
  for (const auto& item : n) {
    if (!keys(item, "group", {"id", "name", "always", "rules"})) continue;
    Group g;
    g.pos = pos(item);
    int64_t id = 0;
    if (!item["id"]) {
      error(item, "group needs an id");
      continue;
    }
    if (!integer(item["id"], "group id", 1, INT32_MAX, &id)) continue;
    g.id = static_cast<uint32_t>(id);
    if (item["name"] && !str(item["name"], "group name", &g.name)) continue;
    if (item["always"] && !boolean(item["always"], "always", &g.always)) continue;
    if (item["rules"] && is_seq(item["rules"], "group rules")) {
      for (const auto& r : item["rules"]) {
        int64_t rid = 0;
        if (integer(r, "rule id", 1, INT32_MAX, &rid)) {
          // rules and rule_pos must grow together: finish() uses one index for both to point at
          // the entry that names an undefined rule.
          g.rules.push_back(rid);
          g.rule_pos.push_back(pos(r));
        }
      }
    }
    if (!group_ids_.insert(g.id).second) error(item["id"], "group id " + std::to_string(id) + " given twice");
    src_->groups.push_back(g);
  }
}

// Sets pos, then either prefix or regex. There is no return value: rule() notices a failure here
// through the error count.
void Reader::matcher(const YAML::Node& n, const char* what, ArgMatcher* out) {
  out->pos = pos(n);
  if (!keys(n, what, {"prefix", "regex", "caseless"})) return;
  bool caseless = false;
  if (n["caseless"] && !boolean(n["caseless"], "caseless", &caseless)) return;
  if (static_cast<bool>(n["prefix"]) == static_cast<bool>(n["regex"])) {
    error(n, std::string(what) + " needs exactly one of prefix and regex");
    return;
  }
  if (n["prefix"]) {
    std::string p;
    if (!str(n["prefix"], "prefix", &p)) return;
    if (p.empty()) {
      error(n["prefix"], std::string(what) + " prefix must not be empty");
      return;
    }
    if (caseless) error(n["caseless"], "caseless applies to regex matchers only");
    out->prefix = p;
  } else {
    Regex r;
    if (regex(n["regex"], what, &r, caseless)) out->regex = r;
  }
}

// Reads one rule, whether from the rules list or from under a script. A wrong key or an unusable
// id ends the reading; after that, errors are collected and the other keys are still read. The
// result compares the error count with its value at the start, so a problem found by a helper that
// returns nothing, such as matcher() or request_conditions(), also makes it false. The caller then
// drops the rule.
bool Reader::rule(const YAML::Node& n, Rule* r) {
  if (!keys(n, "rule", {"id", "name", "internal", "flow", "functions", "arg0", "arg1", "any_arg",
                        "arg_suffix", "script", "level", "type", "kind", "mark", "mode",
                        "false_positives", "targets", "refuse", "from_request",
                        "request_adds", "request_arg", "facts", "on_limit"}))
    return false;
  const int before = errors_;
  r->pos = pos(n);
  if (!n["id"]) {
    error(n, "rule needs an id");
    return false;
  }
  if (!integer(n["id"], "rule id", 1, INT32_MAX, &r->id)) return false;
  // The flag and the id must agree in both directions: 120000 without internal: true is an error,
  // and so is 119999 with it. A mistyped id thus does not move a rule into the recorded-only range
  // unnoticed.
  bool internal = false;
  if (n["internal"]) boolean(n["internal"], "internal", &internal);
  if (r->id >= kInternalIdFirst && !internal)
    error(n["id"], "rule id " + std::to_string(r->id) +
                       " is in the internal range (120000 and above: recorded, never blocks); "
                       "say internal: true if that is meant");
  if (r->id < kInternalIdFirst && internal)
    error(n["internal"], "internal: true needs a rule id of 120000 or above");
  if (n["name"]) str(n["name"], "rule name", &r->name);

  if (n["kind"]) {
    std::string k;
    // Without a kind key the field keeps its default. The kind must be read before the refuse
    // check at the end and before request_conditions(), as both depend on it.
    static const std::pair<const char*, RuleKind> kKinds[] = {
        {"flow", RuleKind::kFlow},
        {"danger_mark", RuleKind::kDangerMark},
        {"danger_mark_or_exclude", RuleKind::kDangerMarkOrExclude},
        {"mail", RuleKind::kMail},
        {"request_start", RuleKind::kRequestStart}};
    if (str(n["kind"], "kind", &k)) {
      bool found = false;
      for (const auto& [name, kind] : kKinds)
        if (k == name) r->kind = kind, found = true;
      if (!found)
        error(n["kind"], "kind must be flow, danger_mark, danger_mark_or_exclude, mail or "
                         "request_start, not '" + k + "'");
    }
  }

  if (!n["flow"]) {
    error(n, "rule " + std::to_string(r->id) + " needs a flow test");
  } else {
    const YAML::Node& f = n["flow"];
    r->flow.pos = pos(f);
    if (keys(f, "flow", {"regex", "prefix", "first", "caseless"})) {
      // !! turns each node into whether it was given, so the sum counts the tests written: 0, 2
      // and 3 are refused.
      const int given = !!f["regex"] + !!f["prefix"] + !!f["first"];
      bool caseless = false;
      if (f["caseless"]) boolean(f["caseless"], "caseless", &caseless);
      if (given != 1) {
        error(f, "flow needs exactly one of regex, prefix and first");
      } else if (f["regex"]) {
        Regex re;
        if (regex(f["regex"], "flow regex", &re, caseless)) {
          // A flow test that accepts the empty flow accepts every flow.
          const char* msg = nullptr;
          int offset = 0;
          // regex() has released its compiled form, so the expression is compiled once more and
          // run on a text of length 0, anchored at the start. "a*" matches there and is refused;
          // "a\|" needs two bytes and passes. A result of 0 or more is a match, a negative one is
          // no match or an error.
          pcre* code = pcre_compile(re.source.c_str(), caseless ? PCRE_CASELESS : 0, &msg, &offset, nullptr);
          int ov[30];
          if (code != nullptr &&
              pcre_exec(code, nullptr, "", 0, 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ov, 30) >= 0)
            error(re.pos, "flow regex matches the empty flow, so it would match every call");
          pcre_free(code);
          r->flow.regex = re;
        }
      } else if (f["prefix"]) {
        std::string p;
        if (str(f["prefix"], "flow prefix", &p)) {
          if (p.empty())
            error(f["prefix"], "flow prefix must not be empty");
          else
            r->flow.prefix = p;
        }
        if (caseless) error(f["caseless"], "caseless applies to flow regexes only");
      } else {
        std::string c;
        if (str(f["first"], "flow first", &c)) {
          if (c.size() != 1)
            error(f["first"], "flow first must be one character, not '" + c + "'");
          else
            r->flow.first = c[0];
        }
        if (caseless) error(f["caseless"], "caseless applies to flow regexes only");
      }
    }
  }

  if (n["functions"]) {
    std::vector<std::string> fns;
    if (str_list(n["functions"], "functions", &fns)) {
      if (fns.empty()) error(n["functions"], "functions must name at least one function");
      r->functions = fns;
    }
  }
  if (n["any_arg"]) matcher(n["any_arg"], "any_arg", &r->any_arg);
  if (n["arg0"]) matcher(n["arg0"], "arg0", &r->arg0);
  if (n["arg1"]) matcher(n["arg1"], "arg1", &r->arg1);
  if (n["arg_suffix"]) {
    std::string s;
    if (str(n["arg_suffix"], "arg_suffix", &s)) {
      if (s.empty())
        error(n["arg_suffix"], "arg_suffix must not be empty");
      else
        r->arg_suffix = s;
    }
  }
  if (n["script"]) {
    const YAML::Node& s = n["script"];
    ScriptTest st;
    st.pos = pos(s);
    if (keys(s, "script", {"suffix", "regex", "caseless"})) {
      bool caseless = false;
      if (s["caseless"]) boolean(s["caseless"], "caseless", &caseless);
      if (!!s["suffix"] == !!s["regex"]) {
        error(s, "script needs exactly one of suffix and regex");
      } else if (s["suffix"]) {
        std::string t;
        if (str(s["suffix"], "script suffix", &t)) {
          if (t.empty())
            error(s["suffix"], "script suffix must not be empty");
          else
            st.suffix = t;
        }
      } else {
        Regex re;
        if (regex(s["regex"], "script regex", &re, caseless)) st.regex = re;
      }
      r->script = st;
    }
  }
  // Shared by level and type. It is copied only when integer() succeeded, and the 32-bit range
  // given there makes the narrowing to int lossless.
  int64_t v = 0;
  if (n["level"] && integer(n["level"], "level", INT32_MIN, INT32_MAX, &v)) r->level = int(v);
  if (n["type"] && integer(n["type"], "type", INT32_MIN, INT32_MAX, &v)) r->type = int(v);
  // block is accepted but changes nothing; only log sets shadow.
  if (n["mode"]) {
    std::string m;
    if (str(n["mode"], "mode", &m)) {
      if (m == "log")
        r->shadow = true;
      else if (m != "block")
        error(n["mode"], "mode is log (the rule only logs) or block (the host's mode), not '" + m + "'");
    }
  }
  if (n["on_limit"]) {
    std::string m;
    if (str(n["on_limit"], "on_limit", &m)) {
      if (m == "block" || m == "log")
        r->block_on_limit = m == "block";
      else
        error(n["on_limit"], "on_limit must be block or log, not '" + m + "'");
    }
  }
  if (n["mark"]) {
    std::string m;
    if (str(n["mark"], "mark", &m)) {
      if (m == "none")
        r->mark = Mark::kNone;
      else if (m == "mark")
        r->mark = Mark::kMark;
      else if (m == "mark_skip_false_positives")
        r->mark = Mark::kMarkNoFp;
      else
        error(n["mark"], "mark must be none, mark or mark_skip_false_positives, not '" + m + "'");
    }
  }
  if (n["false_positives"]) {
    std::vector<FpEntry> fp;
    fp_set(n["false_positives"], &fp);
    r->false_positives = fp;
  }
  if (n["targets"]) str_list(n["targets"], "targets", &r->targets);
  if (n["refuse"]) {
    std::vector<std::string> flags;
    if (str_list(n["refuse"], "refuse", &flags)) {
      // i follows flags through the YAML list so that an error points at the very item. The two
      // stay in step because str_list() returned true, meaning that no item was left out. Several
      // flags may be given together.
      size_t i = 0;
      for (const std::string& f : flags) {
        const YAML::Node item = n["refuse"][i++];
        if (f == "target_arg")
          r->refuse_target_param = true;
        else if (f == "target_arg_from_target_script")
          r->refuse_target_script = true;
        else if (f == "read_or_target_arg")
          r->refuse_read_or_target = true;
        else
          error(item, "refuse flag must be target_arg, target_arg_from_target_script or "
                      "read_or_target_arg, not '" + f + "'");
      }
    }
  }
  if (r->kind == RuleKind::kRequestStart &&
      (r->refuse_target_param || r->refuse_target_script || r->refuse_read_or_target))
    error(n["refuse"], "a request_start rule takes no refuse flags");
  request_conditions(n, r);
  return errors_ == before;
}

// The names of the facts (velk/inputs.h). Only the host's facts can be
// asked of a call; the engine's own overflow fact is a request's.
struct FactName {
  const char* name;
  uint32_t bit;
};
constexpr FactName kFacts[] = {{"written_by_request", VELK_FACT_WRITTEN_BY_REQUEST},
                               {"script_written_by_request", VELK_FACT_SCRIPT_WRITTEN_BY_REQUEST},
                               {"inputs_overflow", VELK_FACT_INPUTS_OVERFLOW}};

// Adds the bit of each named fact to *out without clearing it first. With call set,
// inputs_overflow is treated as unknown and the message leaves it out. An unknown name is reported
// but the result is still true; the callers go by the error count.
bool Reader::facts(const YAML::Node& n, uint32_t* out, bool call) {
  std::vector<std::string> names;
  if (!str_list(n, "facts", &names)) return false;
  size_t i = 0;
  for (const std::string& f : names) {
    const YAML::Node item = n[i++];
    bool found = false;
    for (const FactName& k : kFacts)
      if (f == k.name && !(call && k.bit == VELK_FACT_INPUTS_OVERFLOW)) *out |= k.bit, found = true;
    if (!found)
      error(item, std::string("facts are written_by_request, script_written_by_request") +
                      (call ? "" : " or inputs_overflow") + ", not '" + f + "'");
  }
  return true;
}

// Turns from_request, request_adds, request_arg and facts into bits and a slot on the rule. The
// two keys that set kinds are read first, because request_arg is refused when no kind was set, and
// the closing checks by rule kind look at the finished bits. from_request: false sets no bit.
void Reader::request_conditions(const YAML::Node& n, Rule* r) {
  const YAML::Node& fr = n["from_request"];
  const YAML::Node& ra = n["request_adds"];
  if (fr || ra) r->request_pos = pos(fr ? fr : ra);
  if (fr) {
    bool b = false;
    if (boolean(fr, "from_request", &b) && b) r->request_kinds |= VELK_REQ_FROM_REQUEST;
    if (fr && ra) error(fr, "from_request and request_adds together: give one (request_adds already "
                            "needs an input in the argument)");
  }
  if (ra) {
    static const std::pair<const char*, uint32_t> kAdds[] = {{"shell", VELK_REQ_ADDS_SHELL},
                                                             {"path", VELK_REQ_ADDS_PATH},
                                                             {"code", VELK_REQ_ADDS_CODE},
                                                             {"object", VELK_REQ_ADDS_OBJECT}};
    std::vector<std::string> kinds;
    // One kind may be written as plain text; a list may hold several, and their bits are combined.
    if (ra.IsScalar()) {
      std::string k;
      if (str(ra, "request_adds", &k)) kinds.push_back(k);
    } else {
      str_list(ra, "request_adds", &kinds);
      if (ra.IsSequence() && kinds.empty()) error(ra, "request_adds needs at least one of shell, path, code, object");
    }
    for (const std::string& k : kinds) {
      bool found = false;
      for (const auto& [name, bit] : kAdds)
        if (k == name) r->request_kinds |= bit, found = true;
      if (!found) error(ra, "request_adds takes shell, path, code or object, not '" + k + "'");
    }
  }
  if (n["request_arg"]) {
    const YAML::Node& a = n["request_arg"];
    // "any" is kept as -1, which request_cond() packs as no slot; 0 to 9 are the ten arguments a
    // call can have.
    if (a.IsScalar() && a.Scalar() == "any") {
      r->request_arg = -1;
    } else {
      int64_t v = 0;
      if (integer(a, "request_arg", 0, 9, &v)) r->request_arg = int(v);
    }
    if (r->request_kinds == 0) error(a, "request_arg needs from_request or request_adds");
  }
  if (n["facts"]) facts(n["facts"], &r->facts, false);
  if (r->kind == RuleKind::kRequestStart && r->request_kinds != 0)
    error(r->request_pos, "a request_start rule has no arguments: it takes facts, not from_request or request_adds");
  if ((r->kind == RuleKind::kMail) && (r->request_kinds != 0 || r->facts != 0))
    error(n, "a mail rule's verdict is the mail heuristic: it takes no request conditions");
}

// Inputs of a test case, by source: a map of names to values, a nested map
// walked as PHP walks a nested array (every key and every value an input).
void Reader::case_inputs(const YAML::Node& n, int source, const std::string& top, CaseRequest* out,
                         int depth) {
  // The outermost map is depth 0, so a map at depth 8 is still read and one below it is refused.
  if (depth > 8) {
    error(n, "inputs nest at most eight levels in a test");
    return;
  }
  if (!is_map(n, "inputs")) return;
  for (const auto& kv : n) {
    std::string key;
    if (!str(kv.first, "input name", &key)) continue;
    // Nested entries keep the name of the outermost one. For get: {a: {b: c}} the inputs are key
    // "a", key "b" and value "c", all three under the name a. The items of a list add values only,
    // with no key for their index.
    const std::string name = depth == 0 ? key : top;
    out->inputs.push_back({source, VELK_INPUT_KEY, name, key});
    if (kv.second.IsMap()) {
      case_inputs(kv.second, source, name, out, depth + 1);
    } else if (kv.second.IsSequence()) {
      for (const auto& v : kv.second) {
        std::string s;
        if (str(v, "input value", &s)) out->inputs.push_back({source, VELK_INPUT_VALUE, name, s});
      }
    } else {
      std::string s;
      if (str(kv.second, "input value", &s)) out->inputs.push_back({source, VELK_INPUT_VALUE, name, s});
    }
  }
}

void Reader::case_request(const YAML::Node& n, CaseRequest* out) {
  if (!keys(n, "inputs", {"get", "post", "cookie", "headers", "files", "body", "content_type",
                          "request_facts"}))
    return;
  if (n["get"]) case_inputs(n["get"], VELK_INPUT_GET, "", out, 0);
  if (n["post"]) case_inputs(n["post"], VELK_INPUT_POST, "", out, 0);
  if (n["cookie"]) case_inputs(n["cookie"], VELK_INPUT_COOKIE, "", out, 0);
  if (n["headers"] && is_map(n["headers"], "headers")) {
    // Values only: the host hands a header's value, never its name.
    for (const auto& kv : n["headers"]) {
      std::string k, v;
      if (str(kv.first, "header name", &k) && str(kv.second, "header value", &v))
        out->inputs.push_back({VELK_INPUT_HEADER, VELK_INPUT_VALUE, k, v});
    }
  }
  if (n["files"] && is_seq(n["files"], "files")) {
    for (const auto& f : n["files"]) {
      if (!keys(f, "file", {"name", "tmp_name"})) continue;
      std::string s;
      if (f["name"] && str(f["name"], "file name", &s))
        out->inputs.push_back({VELK_INPUT_FILE_NAME, VELK_INPUT_VALUE, "name", s});
      if (f["tmp_name"] && str(f["tmp_name"], "tmp_name", &s))
        out->inputs.push_back({VELK_INPUT_FILE_PATH, VELK_INPUT_VALUE, "tmp_name", s});
    }
  }
  if (n["body"]) {
    std::string b;
    // The field is set whenever body is written, even as empty text, and start_request() in
    // run.cpp hands over a body whenever the field is set.
    if (str(n["body"], "body", &b)) out->body = b;
  }
  if (n["content_type"]) str(n["content_type"], "content_type", &out->content_type);
  if (n["request_facts"]) facts(n["request_facts"], &out->request_facts, false);
}

// Used for the default list and for each application's. An entry without a script carries the
// empty script name; it must then list its rules, since all: true is refused without a script.
void Reader::whitelist(const YAML::Node& n, std::vector<WhitelistEntry>* out) {
  if (!is_seq(n, "whitelist")) return;
  for (const auto& item : n) {
    if (!keys(item, "white-list entry", {"script", "rules", "all"})) continue;
    WhitelistEntry e;
    e.pos = pos(item);
    if (item["script"] && !str(item["script"], "script", &e.script)) continue;
    if (item["all"] && !boolean(item["all"], "all", &e.all)) continue;
    if (item["rules"] && is_seq(item["rules"], "rules")) {
      for (const auto& r : item["rules"]) {
        int64_t id = 0;
        if (integer(r, "rule id", 1, UINT32_MAX, &id)) e.rules.push_back(uint32_t(id));
      }
    }
    if (e.all && !e.rules.empty()) error(item, "a white-list entry has either rules or all: true");
    if (e.all && e.script.empty()) error(item, "all: true needs a script (it would silence every rule everywhere)");
    if (!e.all && e.rules.empty()) error(item, "white-list entry needs rules (or all: true)");
    if (e.rules.size() > 255) error(item, "a white-list entry holds at most 255 rule ids");
    // *out holds the entries of earlier calls too, so a script repeated in another file is found.
    // Two entries without a script clash as well, since both carry the empty name.
    for (const WhitelistEntry& o : *out)
      if (o.script == e.script) error(item, "white-list script '" + e.script + "' given twice");
    out->push_back(e);
  }
}

// Rules under a script are read by the same rule() as general ones, but they are not entered in
// rule_ids_. So their ids are not compared with those of other rules, a group that names one is
// told it is not defined, and finish() asks only that their functions exist.
void Reader::scripts(const YAML::Node& n) {
  if (!is_map(n, "scripts")) return;
  for (const auto& kv : n) {
    ScriptRules s;
    s.pos = pos(kv.first);
    if (!str(kv.first, "script name", &s.script)) continue;
    if (!script_names_.insert(s.script).second) error(kv.first, "script '" + s.script + "' given twice");
    if (!keys(kv.second, "script rules", {"rules"})) continue;
    if (!kv.second["rules"] || !is_seq(kv.second["rules"], "script rules")) {
      if (!kv.second["rules"]) error(kv.second, "script rules need a rules list");
      continue;
    }
    for (const auto& r : kv.second["rules"]) {
      Rule rule;
      // this-> is needed because the local variable rule hides the method of that name. A faulty
      // rule is dropped while the script's others are kept.
      if (this->rule(r, &rule)) s.rules.push_back(rule);
    }
    src_->scripts.push_back(s);
  }
}

// A test is kept only if reading it added no error. A wrong key or a missing function, flow or
// expect ends it early; other faults are collected, so that one run shows them together.
void Reader::tests(const YAML::Node& n) {
  if (!is_seq(n, "tests")) return;
  for (const auto& item : n) {
    if (!keys(item, "test", {"name", "function", "flow", "args", "script", "level", "group",
                             "app", "forms", "expect", "inputs", "facts"}))
      continue;
    TestCase t;
    t.pos = pos(item);
    const int before = errors_;
    if (item["name"]) str(item["name"], "test name", &t.name);
    if (!item["function"] || !item["flow"]) {
      error(item, "test needs a function and a flow");
      continue;
    }
    str(item["function"], "function", &t.function);
    str(item["flow"], "flow", &t.flow);
    if (t.flow.empty()) error(item["flow"], "test flow must not be empty");
    if (item["args"]) str_list(item["args"], "args", &t.args);
    if (t.args.size() > 10) error(item["args"], "a call has at most ten arguments");
    if (item["script"]) str(item["script"], "script", &t.script);
    if (item["inputs"]) case_request(item["inputs"], &t.request);
    if (item["facts"]) facts(item["facts"], &t.request.call_facts, true);
    if (item["app"]) str(item["app"], "app", &t.app);
    if (item["forms"]) {
      std::vector<std::string> forms;
      if (str_list(item["forms"], "forms", &forms)) {
        // Both forms are switched off first, so that the test asks for exactly the forms listed.
        // Without the key the defaults stand.
        t.dump = t.flat = false;
        for (const std::string& f : forms) {
          if (f == "dump")
            t.dump = true;
          else if (f == "flat")
            t.flat = true;
          else
            error(item["forms"], "forms are dump and flat, not '" + f + "'");
        }
        if (forms.empty()) error(item["forms"], "a test needs at least one form");
      }
    }
    int64_t v = 0;
    if (item["level"] && integer(item["level"], "level", INT32_MIN, INT32_MAX, &v)) t.level = int(v);
    if (item["group"] && integer(item["group"], "group", INT32_MIN, INT32_MAX, &v)) t.group = int(v);
    if (!item["expect"]) {
      error(item, "test needs an expect (a verdict, or 'none')");
      continue;
    }
    const YAML::Node& e = item["expect"];
    if (e.IsScalar() && e.Scalar() == "none") {
      // chain 0, recognizer 0, result 0
    } else if (keys(e, "expect", {"chain", "recognizer", "result", "mark"})) {
      if (!e["chain"]) {
        error(e, "expect needs a chain (or write expect: none)");
      } else if (integer(e["chain"], "chain", 0, INT32_MAX, &v)) {
        // The chain id supplies the usual verdict, so a test can name just that: 0 gives result 0
        // and recognizer 0, 5001 gives 1 and 4, and 120000 gives 1 and 5. The explicit recognizer
        // and result keys override this, so they have to be read after it.
        t.chain = int(v);
        t.result = t.chain != 0;
        t.recognizer = t.chain == 0 ? 0 : t.chain >= kInternalIdFirst ? 5 : 4;
      }
      if (e["recognizer"] && integer(e["recognizer"], "recognizer", 0, 5, &v)) t.recognizer = int(v);
      if (e["result"] && integer(e["result"], "result", 0, 1, &v)) t.result = int(v);
      if (e["mark"]) {
        std::string m;
        if (str(e["mark"], "mark", &m)) {
          if (m.size() != 1) error(e["mark"], "mark is the expected first flow character");
          t.mark = m;
        }
      }
    }
    if (errors_ == before) src_->tests.push_back(t);
  }
}

// Parses one file and hands its sections to their methods. These add to the shared Source, so a
// section may be spread over several files, except signature and exclude_list, which are reported
// when given again. file_ is set before anything can fail, since pos() needs it.
void Reader::file(const std::string& path) {
  file_ = path;
  src_->files.push_back(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error(Pos{path, 0, 0}, "cannot read the file");
    return;
  }
  YAML::Node doc;
  try {
    // Every document is parsed, so that a second one is told, not dropped.
    const std::vector<YAML::Node> docs = YAML::LoadAll(in);
    if (docs.size() > 1) {
      error(docs[1], "a second YAML document ('---'): a rule source file holds one; put the rest in another file");
      return;
    }
    if (!docs.empty()) doc = docs[0];
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion derives from ParserException, so this handler has to stand first or the more
    // general one would take it.
    error(Pos{path, e.mark.line + 1, e.mark.column + 1}, "nested too deeply for the YAML parser");
    return;
  } catch (const YAML::ParserException& e) {
    error(Pos{path, e.mark.line + 1, e.mark.column + 1}, e.msg);
    return;
  } catch (const YAML::Exception& e) {
    error(Pos{path, 0, 0}, e.what());
    return;
  }
  if (!doc || doc.IsNull()) return;  // an empty file contributes nothing
  if (!shape_ok(doc)) return;
  try {
    // Unknown keys are reported; the known ones are still read.
    (void)keys(doc, "the rule source",
               {"signature", "functions", "parameter_patterns", "domains", "targets",
                "false_positives", "exclude_list", "groups", "rules", "whitelist", "applications",
                "scripts", "tests"});
    if (!doc.IsMap()) return;
    if (doc["signature"]) {
      if (have_signature_) error(doc["signature"], "signature given in more than one file");
      have_signature_ = true;
      integer(doc["signature"], "signature", INT32_MIN, INT32_MAX, &src_->signature);
    }
    if (doc["functions"]) functions(doc["functions"]);
    if (doc["parameter_patterns"]) param_patterns(doc["parameter_patterns"]);
    if (doc["domains"]) str_list(doc["domains"], "domains", &src_->domains);
    if (doc["targets"]) str_list(doc["targets"], "targets", &src_->targets);
    if (doc["false_positives"]) fp_set(doc["false_positives"], &src_->false_positives);
    if (doc["exclude_list"]) {
      if (src_->exclude_list) error(doc["exclude_list"], "exclude_list given in more than one file");
      Regex r;
      if (regex(doc["exclude_list"], "exclude_list", &r)) src_->exclude_list = r;
    }
    if (doc["groups"]) groups(doc["groups"]);
    if (doc["rules"] && is_seq(doc["rules"], "rules")) {
      for (const auto& item : doc["rules"]) {
        Rule r;
        if (!rule(item, &r)) {
          // The id is remembered although the rule is dropped, so that finish() does not also call
          // it undefined in each group that names it. Id 0 means none was read.
          if (r.id != 0) bad_rule_ids_.insert(r.id);
          continue;
        }
        // emplace keeps the first entry, so at->second is where the id was first written, possibly
        // in an earlier file. The repeat is left out of rules.
        auto [at, fresh] = rule_ids_.emplace(r.id, r.pos);
        if (!fresh)
          error(item["id"], "rule id " + std::to_string(r.id) + " given twice (first at " +
                                at->second.file + ":" + std::to_string(at->second.line) + ")");
        else
          src_->rules.push_back(r);
      }
    }
    if (doc["whitelist"]) whitelist(doc["whitelist"], &src_->whitelist);
    if (doc["applications"] && is_map(doc["applications"], "applications")) {
      for (const auto& kv : doc["applications"]) {
        std::string app;
        if (!str(kv.first, "application name", &app)) continue;
        if (app.empty() || app.find('/') != std::string::npos || app.rfind("-1", 0) == 0) {
          error(kv.first, "application name must be non-empty, hold no '/' and not begin with -1");
          continue;
        }
        // Has to be asked before the next line, where the subscript creates the application's
        // entry if there is none.
        if (src_->applications.count(app)) error(kv.first, "application '" + app + "' given twice");
        whitelist(kv.second, &src_->applications[app]);
      }
    }
    if (doc["scripts"]) scripts(doc["scripts"]);
    if (doc["tests"]) tests(doc["tests"]);
  } catch (const YAML::Exception& e) {
    error(Pos{path, e.mark.line + 1, e.mark.column + 1}, e.what());
  }
}

// Checks what one file alone cannot tell: references between rules, groups, functions and tests.
// It must run once, after the last file(), since a group may come before its rules or in another
// file.
void Reader::finish() {
  const std::string first = src_->files.empty() ? std::string() : src_->files.front();
  std::set<int64_t> grouped;
  for (const Group& g : src_->groups) {
    for (size_t i = 0; i < g.rules.size(); ++i) {
      if (!rule_ids_.count(g.rules[i]) && !bad_rule_ids_.count(g.rules[i]))
        error(g.rule_pos[i], "group " + std::to_string(g.id) + " names rule " +
                                 std::to_string(g.rules[i]) + ", which is not defined");
      grouped.insert(g.rules[i]);
    }
  }
  for (int64_t id : bad_rule_ids_) grouped.insert(id);
  // Runs for general and script rules alike. function_names_ is used rather than src_->functions,
  // because it also has the functions that were dropped for an error.
  auto check_rule_refs = [&](const Rule& r) {
    if (r.functions)
      for (const std::string& fn : *r.functions)
        if (function_names_.count(fn) == 0)
          error(r.pos, "rule " + std::to_string(r.id) + " names function '" + fn +
                           "', which is not in the function dictionary");
  };
  for (const Rule& r : src_->rules) {
    check_rule_refs(r);
    if (!grouped.count(r.id) && r.kind != RuleKind::kRequestStart)
      error(r.pos, "rule " + std::to_string(r.id) + " is in no group, so no check would try it");
    if (r.kind == RuleKind::kRequestStart && !grouped.count(r.id))
      error(r.pos, "request_start rule " + std::to_string(r.id) + " is in no group");
  }
  for (const ScriptRules& s : src_->scripts)
    for (const Rule& r : s.rules) check_rule_refs(r);
  // Only a warning, so a test of a function that has no entry is kept.
  for (const TestCase& t : src_->tests)
    if (function_names_.count(t.function) == 0)
      warning(t.pos, "test function '" + t.function + "' is not in the function dictionary");
  // functions holds accepted entries only, so this also appears when each one given had an error.
  // The file named is merely the first one read.
  if (src_->functions.empty() && !src_->files.empty())
    error(Pos{first, 0, 0}, "the source defines no functions");
}

}  // namespace

namespace {

// Column of offset inside the expression written at pos: one further when
// the text is quoted in the file.
Pos at_offset(const Pos& pos, size_t offset) {
  // Reads the file again up to the line of the mark, because a Pos does not say whether the text
  // was quoted. A mark points at the opening quote, so a quote there shifts the result by one:
  // column 12 and offset 4 give 16 plain and 17 quoted. If the file cannot be reopened, line stays
  // empty and the text counts as plain.
  Pos p = pos;
  if (p.line <= 0) return p;
  std::ifstream in(p.file);
  std::string line;
  for (int i = 0; i < p.line && std::getline(in, line); ++i) {
  }
  const size_t col = static_cast<size_t>(p.col - 1);
  const bool quoted = col < line.size() && (line[col] == '\'' || line[col] == '"');
  p.col += static_cast<int>(offset) + (quoted ? 1 : 0);
  return p;
}

// One warning per hazard of every expression of src (backtrack.h), at the
// hazard's file, line and column.
void warn_backtracking(const Source& src, std::vector<Diagnostic>* diags) {
  // Flow, false-positive and parameter patterns run from the text's first
  // byte; the other expressions search it.
  auto check = [&](const Regex& r, const std::string& what, bool anchored_run = false) {
    // Hazards are reported as warnings, so they do not make the reading fail. what names the place
    // of the expression, and anchored_run must say how the engine runs it.
    for (const Hazard& h : backtrack_hazards(r.source, anchored_run))
      diags->push_back({Diagnostic::kWarning, at_offset(r.pos, h.offset), what + ": " + h.text});
  };
  auto check_matcher = [&](const ArgMatcher& m, const std::string& what) {
    if (m.regex) check(*m.regex, what);
  };
  auto check_rule = [&](const Rule& r) {
    const std::string id = "rule " + std::to_string(r.id);
    if (r.flow.regex) check(*r.flow.regex, id + " flow", true);
    check_matcher(r.any_arg, id + " any_arg");
    check_matcher(r.arg0, id + " arg0");
    check_matcher(r.arg1, id + " arg1");
    if (r.script && r.script->regex) check(*r.script->regex, id + " script");
    if (r.false_positives)
      for (const FpEntry& e : *r.false_positives)
        for (const Regex& f : e.flows) check(f, id + " false positive", true);
  };
  // A new field that holds an expression has to be added here or in check_rule, or its hazards go
  // unreported.
  for (const Rule& r : src.rules) check_rule(r);
  for (const ScriptRules& s : src.scripts)
    for (const Rule& r : s.rules) check_rule(r);
  for (const ParamPattern& p : src.param_patterns) check(p.regex, "parameter pattern", true);
  for (const FpEntry& e : src.false_positives)
    for (const Regex& f : e.flows) check(f, "false positive", true);
  if (src.exclude_list) check(*src.exclude_list, "exclude list");
}

}  // namespace

bool read_source(const std::vector<std::string>& paths, Source* out, std::vector<Diagnostic>* diags) {
  namespace fs = std::filesystem;
  // One Reader serves all the paths, so that duplicate ids and names are found across files.
  Reader reader(out, diags);
  std::error_code ec;
  // Every source in the order given; a directory's files in name order.
  for (const std::string& path : paths) {
    // Only the directory itself is listed, not those below it. The names are sorted since a
    // directory is returned in no set order, and the order decides which of two duplicates is
    // called the first.
    if (fs::is_directory(path, ec)) {
      std::vector<std::string> files;
      for (const auto& e : fs::directory_iterator(path, ec)) {
        const std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".yaml" || ext == ".yml")) files.push_back(e.path().string());
      }
      std::sort(files.begin(), files.end());
      if (files.empty()) {
        // An empty directory or a missing path ends the reading at once, before finish(), as
        // references cannot be judged with part of the source absent.
        diags->push_back({Diagnostic::kError, Pos{path, 0, 0}, "no .yaml or .yml files in the directory"});
        return false;
      }
      for (const std::string& f : files) reader.file(f);
    } else if (!fs::exists(path, ec)) {
      diags->push_back({Diagnostic::kError, Pos{path, 0, 0}, "no such file or directory"});
      return false;
    } else {
      reader.file(path);
    }
  }
  reader.finish();
  // On false *out may be partly filled and must not be used. Backtracking warnings come only for a
  // source without errors.
  if (!reader.ok()) return false;
  warn_backtracking(*out, diags);
  return true;
}

bool read_source(const std::string& path, Source* out, std::vector<Diagnostic>* diags) {
  return read_source(std::vector<std::string>{path}, out, diags);
}

// Gives the plain text an expression stands for, or false, with *out untouched, when it is more
// than a literal. "^a\|b\|" gives "a|b|": the leading '^' is dropped and each "\|" yields '|'. An
// unescaped '|', a class such as "\d" or a later '^' gives false. "^abc" and "abc" give the same
// text, so the caller must know for itself whether the match is anchored.
bool regex_literal(const Regex& re, std::string* out) {
  const std::string& s = re.source;
  std::string lit;
  size_t i = 0;
  if (!s.empty() && s[0] == '^') i = 1;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      const char e = s[++i];
      // An escaped punctuation character stands for itself; escaped letters
      // and digits are classes, anchors or references.
      if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || (e >= '0' && e <= '9') ||
          static_cast<unsigned char>(e) >= 0x80)
        return false;
      lit += e;
      continue;
    }
    if (std::string_view(".^$|()[]{}*+?#").find(c) != std::string_view::npos) return false;
    if (c == ' ' || c == '\n' || c == '\t' || static_cast<unsigned char>(c) >= 0x80) return false;
    // A caseless letter matches more than one character, so no single text equals it: "abc" is
    // refused, but "1-2" is still a literal.
    if (re.caseless && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    lit += c;
  }
  if (lit.empty()) return false;
  *out = lit;
  return true;
}

}  // namespace velk::compiler
