// Both database forms give the same verdict.
//
// Random rule sets drawn from the features the flat form expresses exactly
// (flows of realistic shape in every flow-test form, argument matchers,
// suffixes, script tests, false-positive sets, white-lists, groups, levels,
// marks, per-script rules, conditions on the request's inputs and facts)
// are compiled into both forms; random calls are
// run through the engine's own checks with each form loaded, and every
// verdict (result, recognizer, chain id, rule name, category, the flow's
// marked first character, the argument the rule matched on) must agree. The
// calls of a set run in one process, so the flat form's per-argument scan
// memo answers for repeated arguments, in other slots too. Each call runs in a request of its
// own, with inputs drawn so that they often occur in its arguments. Seeds are fixed: shard k checks sets
// k*kSetsPerShard .. (k+1)*kSetsPerShard-1. On a disagreement the test
// prints the seed, the call and the rule set cut down to the rules the
// disagreement still needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "compiler/build.h"
#include "compiler/flat.h"
#include "compiler/run.h"
#include "include/velk/inputs.h"
#include "tests/support/temp_dir.h"

namespace vc = velk::compiler;

namespace {

constexpr int kShards = 8;
constexpr int kSetsPerShard = 26;  // 208 sets
constexpr int kCallsPerSet = 500;

const char* const kScripts[] = {"/var/www/a.php", "/var/www/b.php", "/var/www/admin/up.php",
                                "/srv/x.txt",     "/var/www/sub/a.php", "/var/www/c.inc"};
const char* const kArgs[] = {"/tmp/phpX1", "/var/www/a.php", "evil", "aab", "xy", "a.php\n", "",
                             "/tmp/x.php", "AAB", "data:x", "x.phpx", "/var/www/up/x.jpg"};
// Request inputs: some occur in the arguments above and change them.
const char* const kInputs[] = {"x;id", "O:1:\"A\":0:{}", "../etc/x", "<?php evil", "evil", "/tmp/phpX1",
                               "a.php", "eDtpZA=="};
// What an application builds around an input: a command, a quoted command,
// a path, code, or the input itself.
const char* const kAround[][2] = {{"ping ", ""}, {"ping '", "'"}, {"pages/", ""}, {"return ", ";"}, {"", ""}};
const int kSources[] = {VELK_INPUT_GET, VELK_INPUT_COOKIE, VELK_INPUT_BODY, VELK_INPUT_FILE_PATH};
// 'w' is the letter of the danger rules' function, which no other rule
// names (an upper-case W is what a flat-form danger match leaves).
const char kLetters[] = "iusSeexw";

struct Gen {
  std::mt19937 rng;
  // The request's parts are drawn from a stream of their own, so that the
  // rest of each set and call is what the seed drew before they existed.
  std::mt19937 req_rng;
  explicit Gen(uint32_t seed) : rng(seed), req_rng(seed * 2654435761u + 19u) {}
  int req_pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(req_rng); }
  bool req_chance(int percent) { return req_pick(100) < percent; }
  template <class T, size_t N>
  const T& req_of(const T (&a)[N]) { return a[req_pick(int(N))]; }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  bool chance(int percent) { return pick(100) < percent; }
  template <class T, size_t N>
  const T& of(const T (&a)[N]) { return a[pick(int(N))]; }
  char letter() { return "iuse"[pick(4)]; }

  vc::Regex re(const std::string& s, bool caseless = false) { return vc::Regex{s, caseless, {}}; }

  vc::FlowTest flow() {
    vc::FlowTest f;
    const char a = letter(), b = letter();
    const std::string A(1, a), B(1, b);
    switch (pick(11)) {
      case 0: f.first = a; break;
      case 1: f.prefix = A + "|" + B + "|"; break;
      case 2: f.regex = re("^" + A + "\\|"); break;                       // a literal
      case 3: f.regex = re("^" + A + "\\|(?:[a-zA-Z]\\|){0," + std::to_string(pick(4)) + "}" + B + "\\|"); break;
      case 4: f.regex = re("^" + A + "\\|(?:[a-zA-Z]\\|)*?" + B + "\\|"); break;
      case 5: f.regex = re("^[" + A + char(std::toupper(a)) + "]\\|"); break;
      case 6: f.regex = re("^" + A + "\\|" + B + "\\|$"); break;          // end anchor: confirmed
      case 7: f.regex = re("^" + A + "\\|(?!" + B + ")"); break;          // lookahead: confirmed
      case 8: f.regex = re(A + "\\|", true); break;                       // caseless
      case 9: f.regex = re("^(" + A + ")\\|(.)\\|\\2"); break;            // back reference
      default: f.regex = re("^" + A + "\\|(?:" + B + "\\||x\\|)+"); break;
    }
    return f;
  }

  vc::ArgMatcher matcher() {
    vc::ArgMatcher m;
    switch (pick(13)) {
      case 12: m.regex = re("(?:xy|^/tmp/|(^e)vil)"); break;
      case 9: m.regex = re("php\\Z"); break;          // '\Z' before a final newline
      case 10: m.regex = re("(?:xy|\\.php$)"); break;
      case 11: m.regex = re("^a+b$|evil"); break;
      case 0: m.prefix = "/tmp/"; break;
      case 1: m.prefix = "aa"; break;
      case 2: m.regex = re("\\.php$"); break;          // '$' before a final newline
      case 3: m.regex = re("evil|data:"); break;
      case 4: m.regex = re("^a+b", true); break;
      case 5: m.regex = re("(?<=x)\\.php"); break;     // lookbehind: confirmed
      case 6: m.regex = re("/up/"); break;
      case 7: m.regex = re("php\\z"); break;
      default: m.regex = re("(a)(b)?(c)?(d)?(e)?(f)?(g)?(h)?(i)?(j)?"); break;  // ten groups
    }
    return m;
  }

  std::vector<vc::FpEntry> fp_set() {
    // Endings that are never endings of one another.
    static const char* const kNames[] = {"/a.php", "/b.php", "up.php", "x.txt"};
    std::vector<vc::FpEntry> set;
    std::vector<int> order{0, 1, 2, 3};
    std::shuffle(order.begin(), order.end(), rng);
    const int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) {
      vc::FpEntry e;
      e.script = kNames[order[i]];
      const int flows = pick(3);
      for (int k = 0; k < flows; ++k)
        e.flows.push_back(re(std::string(1, letter()) + (chance(50) ? "\\|" : "\\|" + std::string(1, letter()))));
      set.push_back(e);
    }
    return set;
  }

  vc::Rule rule(int64_t id, const std::vector<vc::Function>& fns, bool global_fp) {
    vc::Rule r;
    r.id = id;
    r.name = "rule " + std::to_string(id);
    r.flow = flow();
    if (chance(40)) {
      std::vector<std::string> names;
      for (const auto& f : fns)
        if (chance(40)) names.push_back(f.name);
      if (!names.empty()) r.functions = names;
    }
    if (chance(30)) r.any_arg = matcher();
    if (chance(20)) r.arg0 = matcher();
    if (chance(20)) r.arg1 = matcher();
    if (chance(15)) r.arg_suffix = chance(50) ? ".php" : "b";
    if (chance(25)) {
      vc::ScriptTest s;
      switch (pick(3)) {
        case 0: s.suffix = ".php"; break;
        case 1: s.suffix = "/up.php"; break;
        default: s.regex = re("admin|sub"); break;
      }
      r.script = s;
    }
    r.level = pick(3);
    r.type = std::array{0, 0, 1, 4}[pick(4)];
    r.shadow = r.id % 5 == 0;  // without a draw: the sets stay those of the fixed seeds
    if (chance(25)) r.false_positives = fp_set();
    const bool fp_applies = (r.false_positives && !r.false_positives->empty()) || global_fp;
    switch (pick(4)) {
      case 0: r.mark = vc::Mark::kMarkNoFp; break;
      case 1: r.mark = fp_applies ? vc::Mark::kMarkNoFp : vc::Mark::kMark; break;
      default: r.mark = vc::Mark::kNone; break;
    }
    return r;
  }

  vc::Source source() {
    vc::Source src;
    src.signature = 7;
    const std::pair<const char*, char> fns[] = {{"include", 'i'}, {"require", 'i'}, {"move_uploaded_file", 'u'},
                                                {"file_put_contents", 'w'}, {"system", 's'}, {"eval", 'e'},
                                                {"base64_decode", 'd'}};
    for (const auto& [name, letter] : fns) {
      vc::Function f;
      f.name = name;
      f.letter = letter;
      src.functions.push_back(f);
    }
    if (chance(30)) src.false_positives = fp_set();
    const int nrules = 1 + pick(8);
    static const int64_t kIdBase[] = {1000, 80000, 120000};
    for (int i = 0; i < nrules; ++i)
      src.rules.push_back(rule(kIdBase[pick(3)] + i, src.functions, !src.false_positives.empty()));
    const int ngroups = 1 + pick(3);
    for (int g = 0; g < ngroups; ++g) {
      vc::Group group;
      group.id = uint32_t(g + 1);
      group.name = "g" + std::to_string(g + 1);
      group.always = chance(60);
      src.groups.push_back(group);
    }
    if (chance(40)) {
      // A danger rule on a letter no other flow test tells from its upper
      // case: the flat check's mark on a match is the only difference, and
      // later flows holding the marked letter get the same verdicts.
      src.exclude_list = re(chance(50) ? "/up/" : "\\.php$");
      vc::Rule r;
      r.id = 3000;
      r.name = "danger";
      r.kind = chance(75) ? vc::RuleKind::kDangerMarkOrExclude : vc::RuleKind::kDangerMark;
      switch (pick(3)) {
        case 0: r.flow.first = 'w'; break;
        case 1: r.flow.prefix = std::string("w|") + letter() + "|"; break;
        default: r.flow.regex = re("^w\\|(?:[a-zA-Z]\\|)*?" + std::string(1, letter()) + "\\|"); break;
      }
      r.functions = std::vector<std::string>{"file_put_contents"};
      r.type = std::array{0, 1, 4}[pick(3)];
      r.level = pick(3);
      r.shadow = r.id % 5 == 0;  // without a draw: the sets stay those of the fixed seeds
      src.rules.push_back(r);
    }
    for (const vc::Rule& r : src.rules) {
      src.groups[pick(ngroups)].rules.push_back(r.id);
      if (chance(15)) src.groups[pick(ngroups)].rules.push_back(r.id);
    }
    for (auto& g : src.groups) std::shuffle(g.rules.begin(), g.rules.end(), rng);
    if (chance(40)) {
      vc::WhitelistEntry e;
      e.script = chance(30) ? "" : of(kScripts);
      e.rules.push_back(uint32_t(src.rules[pick(int(src.rules.size()))].id));
      src.whitelist.push_back(e);
    }
    if (chance(30)) {
      vc::ScriptRules s;
      s.script = chance(50) ? "*" : of(kScripts);
      vc::Rule r;
      r.id = 5000;
      r.name = "per-script";
      r.flow = flow();
      // In flat mode the loaded root has no global false-positive set.
      if (!src.false_positives.empty()) {
        if (chance(50))
          r.false_positives = fp_set();
        else
          r.mark = vc::Mark::kMarkNoFp;
      }
      s.rules.push_back(r);
      src.scripts.push_back(s);
    }
    // A flow test that can tell the letters apart (a back reference) keeps
    // the danger rule out of the flat form.
    if (!vc::flat_refusals(src).empty() && !src.rules.empty() && src.rules.back().id == 3000) {
      src.rules.pop_back();
      for (auto& g : src.groups) std::erase(g.rules, 3000);
      src.exclude_list.reset();
    }
    // Rules with conditions on the request, added to the groups at random
    // places: they match only when their condition holds, and otherwise
    // leave the walk to the rules above.
    static const uint32_t kKinds[] = {VELK_REQ_FROM_REQUEST, VELK_REQ_ADDS_SHELL, VELK_REQ_ADDS_PATH,
                                      VELK_REQ_ADDS_CODE,    VELK_REQ_ADDS_OBJECT,
                                      VELK_REQ_ADDS_SHELL | VELK_REQ_ADDS_OBJECT};
    const int extra = req_pick(4);
    for (int i = 0; i < extra; ++i) {
      vc::Rule r;
      r.id = 6000 + i;
      r.name = "request " + std::to_string(i);
      const char a = "iuse"[req_pick(4)];
      r.flow.regex = re(std::string("^[") + a + char(std::toupper(a)) + "]\\|");
      if (req_chance(80)) {
        r.request_kinds = req_of(kKinds);
        r.request_arg = req_pick(3) - 1;
      }
      if (req_chance(25) || r.request_kinds == 0) r.facts = VELK_FACT_WRITTEN_BY_REQUEST;
      if (req_chance(40)) r.mark = vc::Mark::kMarkNoFp;
      r.level = req_pick(3);
      auto& g = src.groups[req_pick(int(src.groups.size()))].rules;
      g.insert(g.begin() + req_pick(int(g.size()) + 1), r.id);
      src.rules.push_back(r);
    }
    return src;
  }

  vc::Call call(const vc::Source& src) {
    vc::Call c;
    const vc::Function& fn = src.functions[pick(int(src.functions.size()))];
    c.function = fn.name;
    const int n = 1 + pick(5);
    for (int i = 0; i < n; ++i) {
      c.flow += kLetters[pick(int(sizeof kLetters - 1))];
      c.flow += '|';
    }
    // Half the calls as the host makes them: the flow starts with the
    // call's own letter.
    if (chance(50)) c.flow[0] = fn.letter;
    const int nargs = pick(4);
    for (int i = 0; i < nargs; ++i) c.args.push_back(of(kArgs));
    c.script = of(kScripts);
    c.level = pick(3);
    c.group = pick(4);
    if (req_chance(90)) {
      const int inputs = 1 + req_pick(3);
      for (int i = 0; i < inputs; ++i)
        c.request.inputs.push_back({req_of(kSources), VELK_INPUT_VALUE, "n", req_of(kInputs)});
      if (req_chance(85) && c.args.size() < 10) {
        const auto& around = req_of(kAround);
        const std::string in = req_chance(80) ? c.request.inputs[0].bytes : std::string(req_of(kInputs));
        c.args.push_back(around[0] + in + around[1]);
      }
    }
    if (req_chance(20)) c.request.call_facts = VELK_FACT_WRITTEN_BY_REQUEST;
    return c;
  }
};

std::string show(const vc::Regex& r) { return "'" + r.source + "'" + (r.caseless ? " (caseless)" : ""); }
std::string show(const vc::ArgMatcher& m) {
  return m.prefix ? "prefix '" + *m.prefix + "'" : m.regex ? "regex " + show(*m.regex) : "";
}

std::string show(const vc::Source& src) {
  std::ostringstream o;
  for (const vc::Group& g : src.groups) {
    o << "  group " << g.id << (g.always ? " always" : "") << ":";
    for (int64_t id : g.rules) o << " " << id;
    o << "\n";
  }
  if (!src.false_positives.empty()) {
    o << "  global false positives:";
    for (const auto& e : src.false_positives) {
      o << " " << e.script << " [";
      for (const auto& f : e.flows) o << show(f) << " ";
      o << "]";
    }
    o << "\n";
  }
  if (src.exclude_list) o << "  exclude list " << show(*src.exclude_list) << "\n";
  for (const auto& w : src.whitelist) {
    o << "  white-list '" << w.script << "':";
    for (uint32_t id : w.rules) o << " " << id;
    o << "\n";
  }
  for (const vc::Rule& r : src.rules) {
    o << "  rule " << r.id << (r.kind == vc::RuleKind::kFlow ? "" : " (danger kind)") << ": flow ";
    if (r.flow.first) o << "first '" << *r.flow.first << "'";
    if (r.flow.prefix) o << "prefix '" << *r.flow.prefix << "'";
    if (r.flow.regex) o << "regex " << show(*r.flow.regex);
    if (r.functions) {
      o << ", functions";
      for (const auto& f : *r.functions) o << " " << f;
    }
    if (r.any_arg.prefix || r.any_arg.regex) o << ", any_arg " << show(r.any_arg);
    if (r.arg0.prefix || r.arg0.regex) o << ", arg0 " << show(r.arg0);
    if (r.arg1.prefix || r.arg1.regex) o << ", arg1 " << show(r.arg1);
    if (r.arg_suffix) o << ", arg_suffix '" << *r.arg_suffix << "'";
    if (r.script) o << ", script " << (r.script->suffix ? "suffix '" + *r.script->suffix + "'" : "regex " + show(*r.script->regex));
    if (const uint32_t cond = vc::request_cond(r)) o << ", request condition 0x" << std::hex << cond << std::dec;
    o << ", level " << r.level << ", type " << r.type << ", mark " << int(r.mark);
    if (r.shadow) o << ", mode log";
    if (r.false_positives) {
      o << ", false positives";
      for (const auto& e : *r.false_positives) {
        o << " " << e.script << " [";
        for (const auto& f : e.flows) o << show(f) << " ";
        o << "]";
      }
    }
    o << "\n";
  }
  for (const auto& s : src.scripts) o << "  per-script rules of '" << s.script << "': rule 5000\n";
  return o.str();
}

std::string show(const vc::Call& c) {
  std::ostringstream o;
  o << c.function << " flow '" << c.flow << "' script '" << c.script << "' level " << c.level << " group "
    << c.group << " args [";
  for (const auto& a : c.args) {
    std::string e;
    for (char ch : a) e += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    o << "'" << e << "' ";
  }
  o << "] inputs [";
  for (const auto& in : c.request.inputs) o << in.source << ":'" << in.bytes << "' ";
  o << "]" << (c.request.call_facts ? " written_by_request" : "");
  return o.str();
}

// Compiles src (both forms) and runs calls in each; the verdict pairs.
std::vector<std::pair<vc::Verdict, vc::Verdict>> run_both(const vc::Source& src, const std::vector<vc::Call>& calls) {
  velk_test::TempDir dir("velk-diff");
  vc::CompileOptions opts;
  opts.forms = {true, true};
  vc::write_installation(src, dir.path(), opts, nullptr);
  std::vector<std::pair<vc::Verdict, vc::Verdict>> out(calls.size());
  std::string error;
  {
    vc::Engine e;
    if (!e.load(dir.path(), vc::Form::kDump, "", &error)) throw std::runtime_error(error);
    for (size_t i = 0; i < calls.size(); ++i) out[i].first = e.check(calls[i]);
  }
  {
    vc::Engine e;
    if (!e.load(dir.path(), vc::Form::kFlat, "", &error)) throw std::runtime_error(error);
    for (size_t i = 0; i < calls.size(); ++i) out[i].second = e.check(calls[i]);
  }
  return out;
}

bool is_danger_rule(const vc::Source& src, int64_t id) {
  for (const vc::Rule& r : src.rules)
    if (r.id == id) return r.kind == vc::RuleKind::kDangerMark || r.kind == vc::RuleKind::kDangerMarkOrExclude;
  return false;
}

// The verdicts agree; on a danger rule's match the flat check also
// upper-cases the call's letter, which the region-dump check leaves.
bool agree(const vc::Source& src, const vc::Verdict& dump, const vc::Verdict& flat) {
  vc::Verdict want = dump;
  if (dump.result != 0 && is_danger_rule(src, dump.chain_id))
    want.mark = static_cast<char>(std::toupper(static_cast<unsigned char>(want.mark)));
  return want == flat;
}

// The call with every 'w' past the flow's first letter upper-cased.
vc::Call marked_later(vc::Call c) {
  for (size_t i = 1; i < c.flow.size(); ++i)
    if (c.flow[i] == 'w') c.flow[i] = 'W';
  return c;
}

bool disagrees(const vc::Source& src, const vc::Call& c) {
  auto v = run_both(src, {c, marked_later(c)});
  const bool has_danger = std::any_of(src.rules.begin(), src.rules.end(),
                                      [&](const vc::Rule& r) { return is_danger_rule(src, r.id); });
  return !agree(src, v[0].first, v[0].second) ||
         (has_danger && (!(v[0].first == v[1].first) || !(v[0].second == v[1].second)));
}

// Drops rules (and their group references) while the call still disagrees.
vc::Source minimize(vc::Source src, const vc::Call& c) {
  for (size_t i = 0; i < src.rules.size();) {
    vc::Source smaller = src;
    const int64_t id = smaller.rules[i].id;
    smaller.rules.erase(smaller.rules.begin() + long(i));
    for (auto& g : smaller.groups) std::erase(g.rules, id);
    if (disagrees(smaller, c))
      src = smaller;
    else
      ++i;
  }
  return src;
}

class Differential : public ::testing::TestWithParam<int> {};

TEST_P(Differential, FormsAgreeOnEveryCall) {
  size_t compared = 0, matched = 0, per_script = 0, marked = 0, danger = 0, by_request = 0, on_arg = 0;
  for (int k = 0; k < kSetsPerShard; ++k) {
    const uint32_t seed = 1000u + uint32_t(GetParam() * kSetsPerShard + k);
    Gen gen(seed);
    const vc::Source src = gen.source();
    ASSERT_TRUE(vc::flat_refusals(src).empty()) << "seed " << seed << ": generator left the exact subset\n"
                                                 << vc::format(vc::flat_refusals(src).front());
    std::vector<vc::Call> calls;
    for (int i = 0; i < kCallsPerSet; ++i) calls.push_back(gen.call(src));
    // Each call twice: as drawn, and with the danger letter marked later in
    // its flow, as a flat-form danger match leaves it.
    const bool has_danger = std::any_of(src.rules.begin(), src.rules.end(),
                                        [&](const vc::Rule& r) { return is_danger_rule(src, r.id); });
    std::vector<vc::Call> both = calls;
    for (const vc::Call& c : calls) both.push_back(marked_later(c));
    const auto verdicts = run_both(src, both);
    for (size_t i = 0; i < calls.size(); ++i) {
      const auto& [dump, flat] = verdicts[i];
      const auto& [dump_later, flat_later] = verdicts[calls.size() + i];
      matched += dump.result;
      per_script += dump.chain_id == 5000;
      marked += dump.mark != calls[i].flow[0];
      danger += dump.result != 0 && is_danger_rule(src, dump.chain_id);
      on_arg += dump.arg > 0;
      if (dump.result != 0)
        for (const vc::Rule& r : src.rules) by_request += r.id == dump.chain_id && vc::request_cond(r) != 0;
      const bool later_same = !has_danger || (dump == dump_later && flat == flat_later);
      if (agree(src, dump, flat) && later_same) continue;
      const vc::Source small = minimize(src, calls[i]);
      FAIL() << "seed " << seed << ", call " << i << ": " << show(calls[i]) << "\n  dump: " << vc::describe(dump)
             << "\n  flat: " << vc::describe(flat) << "\n  dump, marked later: " << vc::describe(dump_later)
             << "\n  flat, marked later: " << vc::describe(flat_later) << "\nminimal rule set:\n"
             << show(small);
    }
    compared += calls.size();
  }
  EXPECT_EQ(compared, size_t(kSetsPerShard) * kCallsPerSet);
  // The sets must exercise matches, the per-script fallback and marking,
  // or agreement would say little.
  std::printf("%zu calls compared: %zu matched (%zu per-script, %zu danger rule, %zu on a request condition, "
              "%zu on an argument past the first), %zu marked the flow\n",
              compared, matched, per_script, danger, by_request, on_arg, marked);
  EXPECT_GT(by_request, 0u);
  EXPECT_GT(matched, compared / 20);
  EXPECT_GT(marked, 0u);
  EXPECT_GT(danger, 0u);
  EXPECT_GT(on_arg, 0u);
}

INSTANTIATE_TEST_SUITE_P(Shards, Differential, ::testing::Range(0, kShards));

}  // namespace

namespace {

// The look-back flow tests ("a call X with a call Y anywhere before it"),
// which the flat form checks as two literals: both forms agree at every
// distance up to the 512-code window, with the codes marked, classes of
// letters and the lazy and greedy gap.
TEST(LookBackFlows, FormsAgreeAtEveryDistance) {
  vc::Source src;
  src.signature = 1;
  for (const auto& [name, letter] : std::vector<std::pair<std::string, char>>{
           {"include", 'i'}, {"move_uploaded_file", 'u'}, {"system", 's'}, {"fwrite", 'w'}, {"strlen", 'b'}}) {
    vc::Function f;
    f.name = name;
    f.letter = letter;
    src.functions.push_back(f);
  }
  vc::Group g;
  g.id = 1;
  g.name = "g";
  g.always = true;
  const std::vector<std::string> flows = {"^i\\|(?:[a-zA-Z]\\|)*?u\\|", "^[sS]\\|(?:[a-zA-Z]\\|)*?u\\|",
                                          "^i\\|(?:[a-zA-Z]\\|)*w\\|", "^w\\|(?:[a-zA-Z]\\|)*?w\\|"};
  for (size_t k = 0; k < flows.size(); ++k) {
    vc::Rule r;
    r.id = 1000 + int(k);
    r.name = "look back " + std::to_string(k);
    r.flow.regex = vc::Regex{flows[k], false, {}};
    src.rules.push_back(r);
    g.rules.push_back(r.id);
  }
  src.groups.push_back(g);
  ASSERT_TRUE(vc::flat_refusals(src).empty());

  std::vector<vc::Call> calls;
  for (const std::string& fn : {std::string("include"), std::string("system"), std::string("fwrite")}) {
    const char first = fn == "include" ? 'i' : fn == "system" ? 's' : 'w';
    for (int codes : {1, 2, 3, 17, 256, 511, 512}) {
      for (const char* far : {"u", "U", "w", "W", "b"}) {
        vc::Call c;
        c.function = fn;
        for (int i = 0; i < codes; ++i) {
          c.flow += i == 0 ? first : i == codes - 1 ? far[0] : 'b';
          c.flow += '|';
        }
        calls.push_back(c);
        // The same with the call itself marked.
        c.flow[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(c.flow[0])));
        calls.push_back(c);
      }
    }
  }
  const auto verdicts = run_both(src, calls);
  size_t matched = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(verdicts[i].first, verdicts[i].second) << show(calls[i]) << "\n  dump: " << vc::describe(verdicts[i].first)
                                                     << "\n  flat: " << vc::describe(verdicts[i].second);
    if (verdicts[i].first.result != 0) ++matched;
  }
  // Both outcomes occur: the table is not vacuous.
  EXPECT_GT(matched, 10u);
  EXPECT_LT(matched, calls.size() - 10);
}

}  // namespace
