// Rule source -> flat form (see flat.h and docs/RULES.md).
#include "compiler/flat.h"

#include <hs/hs.h>
#include <pcre.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "compiler/backtrack.h"

namespace velk::compiler {

// A code of a look-back flow test: one letter, or a class of letters
// ("[sS]"), at s[*i]; moves *i past it.
static bool code_at(const std::string& s, size_t* i, std::string* code) {
  if (*i >= s.size()) return false;
  if (std::isalpha(static_cast<unsigned char>(s[*i]))) {
    *code = s.substr((*i)++, 1);
    return true;
  }
  if (s[*i] != '[') return false;
  const size_t end = s.find(']', *i);
  if (end == std::string::npos || end == *i + 1) return false;
  for (size_t k = *i + 1; k < end; ++k)
    if (!std::isalpha(static_cast<unsigned char>(s[k]))) return false;
  *code = s.substr(*i, end + 1 - *i);
  *i = end + 1;
  return true;
}

// "^X\|(?:[a-zA-Z]\|)*?Y\|": a call X with a call Y anywhere before it.
// Over a flow of one-letter codes each followed by '|' (the only flow the
// host builds) that holds exactly when the flow begins with "X|" and holds
// "|Y|" somewhere: the code Y at any later position is preceded by the '|'
// of the code before it. Both forms check it that way (flat: two literals
// for Hyperscan; region dump: look_back_source), in a few instructions a
// byte, where the gapped expression walks the flow code by code up to the
// Y: some thirty instructions a byte in Hyperscan, a hundred and forty in
// PCRE.
bool look_back_codes(const Regex& r, std::string* first, std::string* before) {
  if (r.caseless) return false;
  const std::string& s = r.source;
  size_t i = 0;
  if (s.compare(0, 1, "^") != 0) return false;
  i = 1;
  if (!code_at(s, &i, first) || s.compare(i, 2, "\\|") != 0) return false;
  i += 2;
  static const std::string kGap = "(?:[a-zA-Z]\\|)*";
  if (s.compare(i, kGap.size(), kGap) != 0) return false;
  i += kGap.size();
  if (i < s.size() && s[i] == '?') ++i;
  if (!code_at(s, &i, before) || s.compare(i, 2, "\\|") != 0) return false;
  return i + 2 == s.size();
}

std::string look_back_source(const std::string& first, const std::string& before) {
  // The letters of the code before: "u", or the class's letters.
  const std::string letters = before[0] == '[' ? before.substr(1, before.size() - 2) : before;
  // The call, then from one such letter to the next (a possessive run of
  // other bytes between them), until one stands as a whole code: '|' before
  // and after it. The flow begins with the call's letter and its '|', so
  // that code lies at an index of at least 1, as in the gapped expression.
  return first + "(?=\\|)(?:[^" + letters + "]*+" + before + ")+?(?<=\\|" + before + ")(?=\\|)";
}


namespace {

// The texts a test is run over; each has its own database per function.
enum class Scan { kFlow, kParam, kScript, kArg0, kArg1 };

// One distinct test: how Hyperscan finds it and, when Hyperscan alone could
// differ from the region-dump form's check, the PCRE pattern that confirms
// it against the whole scanned text from its first byte.
struct Test {
  Scan scan = Scan::kFlow;
  std::string hs;
  unsigned hs_flags = 0;
  std::string confirm;  // empty: Hyperscan is exact
  int confirm_options = 0;
  // Why Hyperscan only preselects with "any text": its compiler's message
  // for the expression itself (not part of the test's identity).
  std::string hs_refusal;
  // What the bit means, for explanations (not part of the identity either).
  std::string what;

  auto key() const { return std::tie(scan, hs, hs_flags, confirm, confirm_options); }
  bool operator<(const Test& o) const { return key() < o.key(); }
};

const char* scan_text(Scan s) {
  static const char* const kText[] = {"the flow", "an argument", "the script name", "argument 0", "argument 1"};
  return kText[static_cast<int>(s)];
}

Test described(Test t, const std::string& what) {
  t.what = std::string(scan_text(t.scan)) + " " + what;
  return t;
}

std::string hs_escape(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

int capture_count(const std::string& src, int options) {
  const char* msg = nullptr;
  int off = 0;
  pcre* re = pcre_compile(src.c_str(), options, &msg, &off, nullptr);
  if (re == nullptr) return -1;
  int n = 0;
  pcre_fullinfo(re, nullptr, PCRE_INFO_CAPTURECOUNT, &n);
  pcre_free(re);
  return n;
}

// Whether PCRE takes the expression as anchored by itself (every
// top-level branch begins with '^' or the like).
bool self_anchored(const std::string& src, int options) {
  const char* msg = nullptr;
  int off = 0;
  pcre* re = pcre_compile(src.c_str(), options, &msg, &off, nullptr);
  if (re == nullptr) return false;
  unsigned long info = 0;
  const bool anchored = pcre_fullinfo(re, nullptr, PCRE_INFO_OPTIONS, &info) == 0 && (info & PCRE_ANCHORED) != 0;
  pcre_free(re);
  return anchored;
}

bool matches_empty(const std::string& src, int options) {
  const char* msg = nullptr;
  int off = 0;
  pcre* re = pcre_compile(src.c_str(), options, &msg, &off, nullptr);
  if (re == nullptr) return false;
  int ov[30];
  const int rc = pcre_exec(re, nullptr, "", 0, 0, PCRE_NO_START_OPTIMIZE, ov, 30);
  pcre_free(re);
  return rc >= 0;
}

bool hs_compiles(const std::string& expr, unsigned flags, std::string* why = nullptr) {
  hs_expr_info_t* info = nullptr;
  hs_compile_error_t* err = nullptr;
  if (hs_expression_info(expr.c_str(), flags, &info, &err) != HS_SUCCESS) {
    if (why && err) *why = err->message;
    hs_free_compile_error(err);
    return false;
  }
  std::free(info);
  return true;
}

// True when Hyperscan gives the same answer as PCRE for the expression: a
// conservative syntax check (literals, escapes of classes and punctuation,
// classes, groups, alternation, greedy and lazy quantifiers, '^' at the
// start of a branch, a leading (?i), the end anchors '$', '\Z' and '\z', which mean the
// same to both: '$' and '\Z' also match before a final newline in both),
// fewer than ten capturing groups (PCRE's 30-integer vector refuses more),
// and the expression compiles.
bool hs_exact(const std::string& s, int options) {
  size_t i = 0;
  if (s.compare(0, 4, "(?i)") == 0) i = 4;
  if (i < s.size() && s[i] == '^') ++i;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      if (++i >= s.size()) return false;
      const char e = s[i];
      if (std::isalnum(static_cast<unsigned char>(e)) && std::string_view("dDwWsSntrfbBzZ").find(e) == std::string_view::npos &&
          e != 'x')
        return false;
      if (e == 'x') {
        // \xHH only.
        if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
          return false;
        i += 2;
      }
      continue;
    }
    if (c == '[') {
      // A class: any content but POSIX names and nested escapes of letters
      // other than the class escapes.
      size_t j = i + 1;
      if (j < s.size() && s[j] == '^') ++j;
      if (j < s.size() && s[j] == ']') ++j;
      for (; j < s.size() && s[j] != ']'; ++j) {
        if (s[j] == '[') return false;
        if (s[j] == '\\') {
          if (++j >= s.size()) return false;
          if (std::isalnum(static_cast<unsigned char>(s[j])) && std::string_view("dDwWsSntrf").find(s[j]) == std::string_view::npos)
            return false;
        }
      }
      if (j >= s.size()) return false;
      i = j;
      continue;
    }
    if (c == '(') {
      if (i + 1 < s.size() && s[i + 1] == '?') {
        if (i + 2 < s.size() && s[i + 2] == ':') {
          i += 2;
          continue;
        }
        return false;
      }
      if (i + 1 < s.size() && s[i + 1] == '*') return false;
      continue;
    }
    // An end anchor only where nothing can follow it in its branch.
    if (c == '$' && i + 1 < s.size() && s[i + 1] != ')' && s[i + 1] != '|') return false;
    // A start anchor only where nothing can precede it in its branch.
    if (c == '^' && !(s[i - 1] == '(' || s[i - 1] == '|' || (i >= 3 && s.compare(i - 3, 3, "(?:") == 0))) return false;
    if (c == '#' || c == ' ' || static_cast<unsigned char>(c) >= 0x80) return false;
    if ((c == '*' || c == '+' || c == '?' || c == '}') && i + 1 < s.size() && s[i + 1] == '+') return false;
  }
  const int caps = capture_count(s, options);
  return caps >= 0 && caps < 10;
}

unsigned hs_case(int options) { return (options & PCRE_CASELESS) ? HS_FLAG_CASELESS : 0; }

int re_options(const Regex& r) { return r.caseless ? PCRE_CASELESS : 0; }

// The expression with its atomic groups made plain groups and its
// possessive repeats greedy ones, which Hyperscan takes: each only ever
// refuses a match the plain form makes, so what the plain form refuses the
// expression refuses too, and it serves as a preselection of it.
std::string giving_back(const std::string& s) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      out += c;
      out += s[++i];
      continue;
    }
    if (in_class) {
      in_class = c != ']' || out.back() == '[' || (out.size() >= 2 && out.compare(out.size() - 2, 2, "[^") == 0);
      out += c;
      continue;
    }
    if (c == '[') in_class = true;
    if (c == '(' && s.compare(i, 3, "(?>") == 0) {
      out += "(?:";
      i += 2;
      continue;
    }
    if (c == '+' && !out.empty() && (out.back() == '*' || out.back() == '+' || out.back() == '?' || out.back() == '}') &&
        !(out.size() >= 2 && out[out.size() - 2] == '\\'))
      continue;  // possessive: the repeat before it stays, greedy
    out += c;
  }
  return out;
}

// A test that PCRE decides: Hyperscan only preselects with the same
// expression in prefilter mode, or with "any non-empty text" when even that
// is refused.
//
// An expression whose backtracking can outgrow the match budget
// (backtrack.h) is given to PCRE on every text, with no preselection: where
// the region-dump form's PCRE run ends at its limit, so does this one, and
// both forms give the same limit verdict rather than one form the answer
// and the other a limit.
Test confirmed(Scan scan, const std::string& hs_expr, const std::string& pcre_src, int options,
               bool hazardous = false) {
  Test t;
  t.scan = scan;
  t.confirm = pcre_src;
  t.confirm_options = options;
  const unsigned flags = HS_FLAG_SINGLEMATCH | HS_FLAG_PREFILTER | HS_FLAG_DOTALL | hs_case(options);
  if (hazardous) {
    t.hs_refusal = "its backtracking can outgrow the match budget";
    t.hs = "^[\\s\\S]";
    t.hs_flags = HS_FLAG_SINGLEMATCH;
  } else if (!hs_expr.empty() && hs_compiles(hs_expr, flags, &t.hs_refusal)) {
    t.hs = hs_expr;
    t.hs_flags = flags;
  } else if (const std::string loose = giving_back(hs_expr); loose != hs_expr && hs_compiles(loose, flags)) {
    t.hs = loose;
    t.hs_flags = flags;
  } else {
    t.hs = "^[\\s\\S]";
    t.hs_flags = HS_FLAG_SINGLEMATCH;
  }
  return t;
}

Test exact(Scan scan, const std::string& hs_expr, int options = 0) {
  Test t;
  t.scan = scan;
  t.hs = hs_expr;
  t.hs_flags = HS_FLAG_SINGLEMATCH | hs_case(options);
  return t;
}

// Flow test: PCRE anchored at the flow's first byte.
Test flow_test(const FlowTest& f) {
  if (f.first) return described(exact(Scan::kFlow, "^" + hs_escape(std::string(1, *f.first))), std::string("begins with '") + *f.first + "'");
  if (f.prefix) return described(exact(Scan::kFlow, "^" + hs_escape(*f.prefix)), "begins with '" + *f.prefix + "'");
  const Regex& r = *f.regex;
  const std::string what = "matches '" + r.source + "'";
  std::string lit;
  if (regex_literal(r, &lit)) return described(exact(Scan::kFlow, "^" + hs_escape(lit)), what);
  const int opts = re_options(r);
  const std::string anchored = "^(?:" + r.source + ")";
  const bool hazardous = !backtrack_hazards(r.source, true).empty();
  if (!hazardous && hs_exact(r.source, opts) && hs_compiles(anchored, HS_FLAG_SINGLEMATCH | hs_case(opts)))
    return described(exact(Scan::kFlow, anchored, opts), what);
  return described(confirmed(Scan::kFlow, anchored, r.source, opts, hazardous), what);
}

// A regex searched anywhere in the text (argument matchers, script regex).
Test search_test(Scan scan, const Regex& r) {
  const int opts = re_options(r);
  const std::string expr = "(?:" + r.source + ")";
  const std::string what = "matches '" + r.source + "'";
  const bool hazardous = !backtrack_hazards(r.source, false).empty();
  if (!hazardous && hs_exact(r.source, opts) && hs_compiles(expr, HS_FLAG_SINGLEMATCH | hs_case(opts)))
    return described(exact(scan, expr, opts), what);
  // Anchored at the first byte, a lazy any-text prefix searches like an
  // unanchored match (and like the region-dump form's argument search). An
  // expression anchored by itself can only match there: it is its own
  // search, as the region-dump form runs it.
  if (self_anchored(r.source, opts)) return described(confirmed(scan, expr, r.source, opts, hazardous), what);
  return described(confirmed(scan, expr, "[\\s\\S]*?(?:" + r.source + ")", opts, hazardous), what);
}

Test matcher_test(Scan scan, const ArgMatcher& m) {
  if (m.prefix) return described(exact(scan, "^" + hs_escape(*m.prefix)), "begins with '" + *m.prefix + "'");
  return search_test(scan, *m.regex);
}

Test suffix_test(Scan scan, const std::string& s) {
  return described(exact(scan, hs_escape(s) + "\\z"), "ends with '" + s + "'");
}

// The false-positive set a flow rule's match consults, or null for none.
const std::vector<FpEntry>* fp_set_of(const Source& src, const Rule& r) {
  if (r.mark == Mark::kMarkNoFp) return nullptr;
  if (r.false_positives && !r.false_positives->empty()) return &*r.false_positives;
  if (!src.false_positives.empty()) return &src.false_positives;
  return nullptr;
}

std::string fp_flow_alternatives(const FpEntry& e) {
  std::string alt;
  for (const Regex& f : e.flows) {
    std::string src = f.source;
    alt += std::string(alt.empty() ? "" : "|") + (f.caseless ? "(?i:" : "(?:") + src + ")";
  }
  return alt;
}

bool has_verb(const std::string& s) { return s.find("(*") != std::string::npos; }

// One variant of a rule: the tests it requires.
struct Variant {
  std::vector<Test> tests;
  bool mark = false;
  int fixed_bit = 0;  // a fixed state bit of the scan it also requires (0: none)
};

bool is_danger(const Rule& r) { return r.kind == RuleKind::kDangerMark || r.kind == RuleKind::kDangerMarkOrExclude; }

// The state bit a danger rule requires: 13 (an argument names a marked
// file) or 14 (that, or the exclude list matches).
int danger_bit(const Rule& r) { return r.kind == RuleKind::kDangerMark ? 13 : 14; }

std::vector<Variant> variants_of(const Source& src, const Rule& r) {
  Variant base;
  std::string first_code, before_code;
  if (r.flow.regex && look_back_codes(*r.flow.regex, &first_code, &before_code)) {
    const std::string what = "matches '" + r.flow.regex->source + "'";
    base.tests.push_back(described(exact(Scan::kFlow, "^" + first_code + "\\|"), what + ": the call"));
    base.tests.push_back(described(exact(Scan::kFlow, "\\|" + before_code + "\\|"), what + ": the call before"));
  } else {
    base.tests.push_back(flow_test(r.flow));
  }
  // A danger rule's match is its flow, its function names and the danger
  // test, nothing else: the argument, script and false-positive tests are
  // those of flow rules.
  if (is_danger(r)) {
    base.fixed_bit = danger_bit(r);
    return {base};
  }
  if (r.script) {
    if (r.script->suffix)
      base.tests.push_back(suffix_test(Scan::kScript, *r.script->suffix));
    else
      base.tests.push_back(search_test(Scan::kScript, *r.script->regex));
  }
  if (r.arg_suffix) base.tests.push_back(suffix_test(Scan::kParam, *r.arg_suffix));
  if (r.any_arg.prefix || r.any_arg.regex) base.tests.push_back(matcher_test(Scan::kParam, r.any_arg));
  if (r.arg0.prefix || r.arg0.regex) base.tests.push_back(matcher_test(Scan::kArg0, r.arg0));
  if (r.arg1.prefix || r.arg1.regex) base.tests.push_back(matcher_test(Scan::kArg1, r.arg1));
  base.mark = r.mark != Mark::kNone;

  const std::vector<FpEntry>* fp = fp_set_of(src, r);
  if (fp == nullptr) return {base};
  std::vector<Variant> out;
  std::string names;
  for (const FpEntry& e : *fp) {
    names += std::string(names.empty() ? "" : "|") + hs_escape(e.script);
    // An entry without flows refuses every flow: no variant for its scripts.
    if (e.flows.empty()) continue;
    Variant v = base;
    v.tests.push_back(suffix_test(Scan::kScript, e.script));
    v.tests.push_back(described(confirmed(Scan::kFlow, "", "(?!" + fp_flow_alternatives(e) + ")", 0),
                                "is none of the false positives of '" + e.script + "'"));
    out.push_back(v);
  }
  // Scripts no name of the set ends with.
  Variant other = base;
  other.tests.push_back(described(confirmed(Scan::kScript, "", "(?![\\s\\S]*(?:" + names + ")\\z)", 0),
                                  "ends with none of the false-positive scripts"));
  out.push_back(other);
  return out;
}

// The letters a rule's matches can be made on: those of its functions, or
// of the whole dictionary.
std::set<char> letters_of(const Source& src, const Rule& r) {
  std::set<char> out;
  for (const Function& f : src.functions)
    if (!r.functions || std::find(r.functions->begin(), r.functions->end(), f.name) != r.functions->end())
      out.insert(f.letter);
  return out;
}

// True when the anchored flow regex gives the same answer for two flows
// that differ only in the case of the letter 'lower' somewhere past their
// first character. Conservative: a letter literal of either case outside
// the first atom, a class holding only one of the two cases, or a
// construct this scan does not follow answers no.
bool case_blind_past_first(const Regex& re, char lower) {
  if (re.caseless) return true;
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(lower)));
  const std::string& s = re.source;
  size_t i = 0;
  if (s.compare(0, 4, "(?i)") == 0) return true;
  if (i < s.size() && s[i] == '^') ++i;
  // Step over the first atom (a literal, an escape or a class) unless a
  // quantifier lets it stand for more than the first character.
  size_t after = i;
  if (after < s.size()) {
    if (s[after] == '\\') {
      after += 2;
    } else if (s[after] == '[') {
      size_t j = after + 1;
      if (j < s.size() && s[j] == '^') ++j;
      if (j < s.size() && s[j] == ']') ++j;
      while (j < s.size() && s[j] != ']') j += s[j] == '\\' ? 2 : 1;
      after = j + 1;
    } else if (std::string_view("(|.").find(s[after]) == std::string_view::npos) {
      after += 1;
    }
    if (after <= s.size() && (after == s.size() || std::string_view("*+?{").find(s[after]) == std::string_view::npos))
      i = after;
  }
  auto is_letter = [&](char c) { return c == lower || c == upper; };
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      if (++i >= s.size()) return false;
      // Punctuation and the escapes that read no letter's case; anything
      // else (hexadecimal, back references, properties, \Q) may tell.
      if (std::isalnum(static_cast<unsigned char>(s[i])) &&
          std::string_view("dDsSwWntrfbBzZAGhHvV").find(s[i]) == std::string_view::npos)
        return false;
      continue;
    }
    // Groups and lookarounds are scanned through; option settings are not.
    if (c == '(' && i + 1 < s.size() && s[i + 1] == '?' && s.compare(i, 3, "(?:") != 0 &&
        s.compare(i, 3, "(?=") != 0 && s.compare(i, 3, "(?!") != 0 && s.compare(i, 4, "(?<=") != 0 &&
        s.compare(i, 4, "(?<!") != 0)
      return false;
    if (c == '[') {
      size_t j = i + 1;
      if (j < s.size() && s[j] == '^') ++j;
      bool has_lower = false, has_upper = false;
      bool first = true;
      for (; j < s.size() && (s[j] != ']' || first); ++j, first = false) {
        char lo = s[j];
        if (lo == '[') return false;
        if (lo == '\\') {
          if (++j >= s.size()) return false;
          const char e = s[j];
          if (e == 'w' || e == 'W' || e == 'S' || e == 'D') { has_lower = has_upper = true; continue; }
          if (std::isalnum(static_cast<unsigned char>(e)) && e != 'd' && e != 's' && e != 'n' && e != 't' && e != 'r' && e != 'f')
            return false;
          lo = e;
        }
        char hi = lo;
        if (j + 2 < s.size() && s[j + 1] == '-' && s[j + 2] != ']') {
          hi = s[j + 2];
          if (hi == '\\') return false;
          j += 2;
        }
        if (lo <= lower && lower <= hi) has_lower = true;
        if (lo <= upper && upper <= hi) has_upper = true;
      }
      if (j >= s.size()) return false;
      if (has_lower != has_upper) return false;
      i = j;
      continue;
    }
    if (is_letter(c)) return false;
  }
  return true;
}

bool flow_case_blind(const FlowTest& f, char lower) {
  if (f.first) return true;
  if (f.prefix) {
    for (size_t k = 1; k < f.prefix->size(); ++k)
      if (std::tolower(static_cast<unsigned char>((*f.prefix)[k])) == lower) return false;
    return true;
  }
  return case_blind_past_first(*f.regex, lower);
}

// Why the upper-cased letter a danger rule's flat match leaves in the flow
// could change a later verdict, or empty when no flow test of the database
// can tell it from the letter the region-dump check leaves. Later calls
// then see flows that differ only in that letter's case, which every rule,
// false-positive flow and per-script rule treats alike.
std::string danger_mark_seen(const Source& src, const Rule& danger) {
  // A flow test that only takes an upper-case first letter: marking
  // changes nothing.
  char first = 0;
  if (danger.flow.first) first = *danger.flow.first;
  if (danger.flow.prefix && !danger.flow.prefix->empty()) first = (*danger.flow.prefix)[0];
  if (first && std::toupper(static_cast<unsigned char>(first)) == first) return {};

  for (char l : letters_of(src, danger)) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(l)));
    auto fps = [&](const std::vector<FpEntry>& set) -> std::string {
      for (const FpEntry& e : set)
        for (const Regex& f : e.flows)
          if (!case_blind_past_first(f, lower))
            return "the false-positive flow '" + f.source + "' of '" + e.script + "' may tell '" + lower +
                   "' from its upper case past the flow's first letter";
      return {};
    };
    auto rule_sees = [&](const Rule& r) -> std::string {
      if (!flow_case_blind(r.flow, lower))
        return "the flow test of rule " + std::to_string(r.id) + " may tell '" + std::string(1, lower) +
               "' from its upper case past the flow's first letter";
      if (r.false_positives) return fps(*r.false_positives);
      return {};
    };
    for (const Rule& r : src.rules)
      if (std::string why = rule_sees(r); !why.empty()) return why;
    for (const ScriptRules& sr : src.scripts)
      for (const Rule& r : sr.rules)
        if (std::string why = rule_sees(r); !why.empty()) return why;
    if (std::string why = fps(src.false_positives); !why.empty()) return why;
  }
  return {};
}

}  // namespace

std::vector<Diagnostic> flat_refusals(const Source& src) {
  std::vector<Diagnostic> out;
  auto refuse = [&](const Pos& p, const Rule& r, const std::string& why) {
    out.push_back({Diagnostic::kError, p,
                   "rule " + std::to_string(r.id) + " cannot be made exact in flat form: " + why});
  };
  for (const Rule& r : src.rules) {
    switch (r.kind) {
      case RuleKind::kFlow:
        break;
      case RuleKind::kDangerMark:
      case RuleKind::kDangerMarkOrExclude:
        if (!r.targets.empty())
          refuse(r.pos, r, "target tests resolve arguments against the script's directory; the flat "
                           "scan has no target set");
        if (const std::string why = danger_mark_seen(src, r); !why.empty())
          refuse(r.pos, r, "a danger-mark rule requires the danger bits, which make the flat check "
                           "upper-case the call's letter on a match where the region-dump check "
                           "leaves it; " + why);
        continue;
      case RuleKind::kMail:
        refuse(r.pos, r, "a mail rule requires the mail bit, which makes the flat check mark the "
                         "flow; the region-dump check does not mark for it");
        continue;
      case RuleKind::kRequestStart:
        refuse(r.pos, r, "request-start rules are checked by the request-start check, not by "
                         "function records");
        continue;
    }
    if (!r.targets.empty())
      refuse(r.pos, r, "target tests resolve arguments against the script's directory; the flat "
                       "scan has no target set");
    if (r.refuse_target_param || r.refuse_target_script || r.refuse_read_or_target)
      refuse(r.pos, r, "refuse flags test the database's targets, which the flat form has none of");
    const std::vector<FpEntry>* fp = fp_set_of(src, r);
    if (fp && r.mark == Mark::kMark)
      refuse(r.pos, r, "it marks the flow and a false-positive set applies: the region-dump check "
                       "marks before the false-positive test refuses, the flat check marks only on "
                       "a match (use mark_skip_false_positives, or no mark)");
    if (fp) {
      for (const FpEntry& a : *fp)
        for (const FpEntry& b : *fp)
          if (&a != &b && b.script.size() > a.script.size() &&
              b.script.compare(b.script.size() - a.script.size(), a.script.size(), a.script) == 0)
            refuse(a.pos, r, "false-positive script '" + a.script + "' is an ending of '" + b.script +
                                 "': which one the region-dump check takes is not fixed");
    }
    auto check_search = [&](const std::optional<Regex>& re, const char* what) {
      if (!re) return;
      if (matches_empty(re->source, re_options(*re)))
        refuse(re->pos, r, std::string(what) + " matches the empty text, which the flat scan does not test");
      if (has_verb(re->source))
        refuse(re->pos, r, std::string(what) + " uses a backtracking verb, whose effect depends on where the search starts");
    };
    check_search(r.any_arg.regex, "any_arg regex");
    check_search(r.arg0.regex, "arg0 regex");
    check_search(r.arg1.regex, "arg1 regex");
    if (r.script) check_search(r.script->regex, "script regex");
  }
  // Per-script rules are the same files in both forms, but in flat mode the
  // engine's root is empty: no global false-positive set, no targets.
  for (const ScriptRules& s : src.scripts) {
    for (const Rule& r : s.rules) {
      const bool own_fp = r.false_positives && !r.false_positives->empty();
      if (!src.false_positives.empty() && !own_fp && r.mark != Mark::kMarkNoFp &&
          r.kind == RuleKind::kFlow)
        refuse(r.pos, r, "this per-script rule consults the global false-positive set, which the "
                         "flat form's loaded root does not have (give it its own set, or "
                         "mark_skip_false_positives)");
      if (!src.targets.empty() && (r.refuse_target_param || r.refuse_target_script || r.refuse_read_or_target))
        refuse(r.pos, r, "this per-script rule's refuse flags test the database's targets, which "
                         "the flat form's loaded root does not have");
    }
  }
  return out;
}

std::vector<Diagnostic> flat_notes(const Source& src) {
  std::vector<Diagnostic> out;
  for (const Rule& r : src.rules) {
    if (is_danger(r) && r.targets.empty() && danger_mark_seen(src, r).empty())
      out.push_back({Diagnostic::kNote, r.pos,
                     "rule " + std::to_string(r.id) + ": a flat-form match also upper-cases the call's letter "
                     "(the region-dump match does not); no flow test of the rules tells it from the lower case "
                     "past the flow's first letter, so later verdicts are the same"});
    if (r.kind != RuleKind::kFlow) continue;
    for (const Variant& v : variants_of(src, r)) {
      for (const Test& t : v.tests) {
        if (t.confirm.empty()) continue;
        out.push_back({Diagnostic::kNote, r.pos,
                       "rule " + std::to_string(r.id) + ": flat form confirms the test '" + t.what +
                           "' with PCRE (Hyperscan alone could differ)" +
                           (t.hs_refusal.empty() ? std::string()
                                                 : "; Hyperscan refuses the expression (" + t.hs_refusal +
                                                       "), so PCRE runs on every scan of that text")});
      }
      break;  // the variants share the rule's own tests
    }
  }
  return out;
}

velk::rw::FlatFile flat_file(const Source& src, FlatStats* stats,
                             std::vector<Diagnostic>* refusals, std::vector<FlatTestInfo>* tests) {
  *refusals = flat_refusals(src);
  std::set<int64_t> refused;
  for (const Rule& r : src.rules) {
    for (const Diagnostic& d : *refusals)
      if (d.text.rfind("rule " + std::to_string(r.id) + " ", 0) == 0) refused.insert(r.id);
  }

  // Variants of every rule, and the bit of every distinct test.
  std::map<int64_t, std::vector<Variant>> variants;
  std::map<Test, int> bits;
  std::vector<const Test*> by_bit;
  for (const Rule& r : src.rules) {
    if (refused.count(r.id)) continue;
    std::vector<Variant>& vs = variants[r.id] = variants_of(src, r);
    for (const Variant& v : vs)
      for (const Test& t : v.tests)
        if (!bits.count(t)) bits.emplace(t, 0);
  }
  int next = kFlatFirstTestBit;
  for (auto& [test, bit] : bits) {
    bit = next++;
    by_bit.push_back(&test);
  }

  if (tests) {
    static const char* const kScan[] = {"flow", "any argument", "script", "argument 0", "argument 1"};
    for (const Test* t : by_bit)
      tests->push_back({bits.at(*t), kScan[static_cast<int>(t->scan)], t->hs, t->hs_flags, t->confirm,
                        t->confirm_options, t->what});
  }

  velk::rw::FlatFile file;
  file.signature = static_cast<int32_t>(src.signature);
  file.state_words = (next + 63) / 64;
  file.initial_bits = {1, kFlatOnLimitBlockBit};
  // Confirmation table: one entry per confirmed test, in bit order.
  std::map<int, unsigned> confirm_id;
  for (const Test* t : by_bit) {
    if (t->confirm.empty()) continue;
    const int bit = bits.at(*t);
    confirm_id[bit] = file.confirmed_id(file.confirms.size());
    file.confirms.push_back({bit, t->confirm, t->confirm_options, true});
  }

  std::map<std::vector<std::tuple<std::string, unsigned, unsigned>>, int> db_index;
  auto database = [&](const std::set<int>& test_bits) -> int {
    if (test_bits.empty()) return -1;
    std::vector<velk::rw::HsPattern> pats;
    std::vector<std::tuple<std::string, unsigned, unsigned>> key;
    for (int b : test_bits) {
      const Test& t = *by_bit[b - kFlatFirstTestBit];
      const unsigned id = t.confirm.empty() ? static_cast<unsigned>(b) : confirm_id.at(b);
      pats.push_back({t.hs, id, t.hs_flags});
      key.emplace_back(t.hs, id, t.hs_flags);
    }
    auto [it, fresh] = db_index.emplace(key, static_cast<int>(file.databases.size()));
    if (fresh) file.databases.push_back(pats);
    return it->second;
  };

  for (size_t gi = 0; gi < src.groups.size(); ++gi)
    file.groups.push_back({static_cast<int32_t>(src.groups[gi].id), src.groups[gi].always ? 1 : 0});

  std::map<int64_t, const Rule*> by_id;
  for (const Rule& r : src.rules) by_id.emplace(r.id, &r);
  size_t rule_records = 0;
  for (const Function& fn : src.functions) {
    velk::rw::FlatFunction rec;
    rec.name = fn.name;
    rec.letter = static_cast<int8_t>(fn.letter);
    std::map<Scan, std::set<int>> scans;
    bool marks = false;
    uint64_t danger_flags = 0;  // flag bits 13 / 14: the danger test, and the exclude list
    for (size_t gi = 0; gi < src.groups.size(); ++gi) {
      for (int64_t id : src.groups[gi].rules) {
        auto found = by_id.find(id);
        if (found == by_id.end() || !variants.count(id)) continue;
        const Rule* r = found->second;
        if (r->functions &&
            std::find(r->functions->begin(), r->functions->end(), fn.name) == r->functions->end())
          continue;
        for (const Variant& v : variants[id]) {
          velk::rw::FlatRule fr;
          fr.id = static_cast<int32_t>(r->id);
          fr.type = r->type;
          fr.level = r->level;
          fr.request_cond = request_cond(*r);
          if (r->shadow) file.shadow_ids.push_back(fr.id);
          if (r->block_on_limit) fr.required.push_back(static_cast<uint32_t>(kFlatOnLimitBlockBit));
          fr.group = static_cast<int>(gi);
          fr.name = r->name;
          for (const Test& t : v.tests) {
            const int b = bits.at(t);
            fr.required.push_back(static_cast<uint32_t>(b));
            scans[t.scan].insert(b);
          }
          if (v.mark) {
            fr.required.push_back(kFlatMarkBit);
            marks = true;
          }
          if (v.fixed_bit != 0) {
            fr.required.push_back(static_cast<uint32_t>(v.fixed_bit));
            danger_flags |= uint64_t{1} << v.fixed_bit;
          }
          rec.rules.push_back(fr);
        }
      }
    }
    rule_records += rec.rules.size();
    rec.flow_db = database(scans[Scan::kFlow]);
    rec.param_db = database(scans[Scan::kParam]);
    rec.script_db = database(scans[Scan::kScript]);
    rec.first_param_db = database(scans[Scan::kArg0]);
    rec.second_param_db = database(scans[Scan::kArg1]);
    uint64_t flags = (fn.extra ? 1 : 0) | danger_flags;
    if (rec.flow_db >= 0) flags |= 1u << 2;
    if (rec.param_db >= 0 || marks) flags |= 1u << 3;
    if (rec.script_db >= 0) flags |= 1u << 4;
    if (rec.first_param_db >= 0) flags |= 1u << 5;
    if (rec.second_param_db >= 0) flags |= 1u << 6;
    rec.flags = flags;
    file.functions.push_back(rec);
  }
  if (stats) {
    stats->bits = bits.size();
    stats->rules = rule_records;
    stats->confirmed = file.confirms.size();
    stats->databases = file.databases.size();
    stats->patterns = 0;
    for (const auto& db : file.databases) stats->patterns += db.size();
  }
  return file;
}

}  // namespace velk::compiler
