// Early refusal never changes a match result: over well over a million
// (pattern, subject, options) triples, a match run behind the filter and a
// plain pcre_exec with the same options agree on "matched or not".

#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "util/pcre_filter.h"

namespace {

constexpr int kSearch = PCRE_NO_START_OPTIMIZE;
constexpr int kAnchored = PCRE_NO_START_OPTIMIZE | PCRE_ANCHORED;

// A compiled and studied pattern, as the rule writers store it.
struct Compiled {
  std::string source;
  int options = 0;
  pcre* re = nullptr;
  pcre_extra* extra = nullptr;
  velk_pcre_filter filter;

  Compiled(std::string s, int o) : source(std::move(s)), options(o) {
    const char* err = nullptr;
    int at = 0;
    re = pcre_compile(source.c_str(), options, &err, &at, nullptr);
    if (re == nullptr) return;
    extra = pcre_study(re, PCRE_STUDY_EXTRA_NEEDED, &err);
    if (extra == nullptr) {  // the study itself failed: not a pattern a rule file holds
      pcre_free(re);
      re = nullptr;
      return;
    }
    velk_pcre_filter_of(re, extra, &filter);
    // Bounds for both runs alike: random nesting on 1 KiB subjects would
    // otherwise recurse deep enough to end the test's stack.
    extra->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    extra->match_limit = 200000;
    extra->match_limit_recursion = 2000;
  }
  Compiled(const Compiled&) = delete;
  Compiled(Compiled&& o) noexcept
      : source(std::move(o.source)), options(o.options), re(o.re), extra(o.extra), filter(o.filter) {
    o.re = nullptr;
    o.extra = nullptr;
  }
  ~Compiled() {
    if (extra != nullptr) pcre_free_study(extra);
    if (re != nullptr) pcre_free(re);
  }
};

bool plain(const Compiled& c, const std::string& s, int options) {
  int ovector[30];
  return pcre_exec(c.re, c.extra, s.data(), static_cast<int>(s.size()), 0, options, ovector, 30) > 0;
}

bool filtered(const Compiled& c, const std::string& s, int options) {
  if (c.filter.refuses(s.data(), s.size(), options)) return false;
  return plain(c, s, options);
}

// Hand-picked shapes where early refusal is easy to get wrong.
const char* const kAdversarial[] = {
    "abc", "(?i)abc", "a(?i)bc", "(?i:a)bc", "ab(?i:c)", "^abc", "\\Aabc", "(?m)^abc", "abc$",
    "a|b", "ab|cd", "(a|b)c", "a*", "a*b", "a?b?c?", "", "(?:)", "x{0}y", "a{3}", "a{2,}b",
    "(*ACCEPT)a", "a(*ACCEPT)b", "(a(*ACCEPT)b)c", "(?:a|(*ACCEPT))bc", "a(?=b(*ACCEPT))bc",
    "(*COMMIT)abc", "a(*COMMIT)bc", "(*SKIP)ab", "a(*SKIP)b|ac", "a+(*PRUNE)b", "a(*THEN)b|ac",
    "(*PRUNE)x|y", "(*MARK:m)ab", "(*FAIL)|ab", "(?<=a)b", "(?<!a)b", "(?<=ab)c", "(?<=^|x)y",
    "a\\Kb", "\\Kab", "(?:a\\K)+b", "(?=ab)", "(?!a)", "(?=a)ab", "(?!x)ab", "\\bab\\b",
    "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\10", "(a|b)\\1",
    "(a*)\\1b", "(?|(a)|(b))c", "(?<n>a)\\k<n>", "(?1)(a)", "(a(?1)?b)", "(?R)?x", "\\x00a",
    "a\\x00", "[^a]b", "[a-c]x", "\\d+", "\\w\\W", "\\s*x", ".b", "(?s).b", "\\Cb", "\\Xa",
    "\\x{e9}", "(?i)\\x{e9}t\\x{e9}", "\\x{212a}", "(?i)k", "(?i)s", "[\\x{100}-\\x{200}]a",
    "\\p{L}b", "\\P{L}", "(?i)[k-m]x", "(*UTF8)\\x{263a}", "(*NO_START_OPT)ab", "a\\z", "a\\Z",
    "(?m)a$", "\\Ga", "a\\Gb", "(?(1)a|b)c", "(?(?=a)ab|cd)", "(?>a+)b", "a++b", "a*+a",
    "(?&d)?(?(DEFINE)(?<d>ab))b", "(?&d)?(?(DEFINE)(?<d>ab))bc", "(?(DEFINE)(?<d>ab))(?&d)?b",
    "(?1)?(?(DEFINE)(ab))b", "(?&d)*(?(DEFINE)(?<d>ab))b", "(?:a(*ACCEPT))??bc", "(?:(*ACCEPT))*?b",
};

// A small random pattern grammar over the bytes the subjects use.
class PatternGen {
 public:
  explicit PatternGen(uint32_t seed) : rng_(seed) {}

  std::string pattern() {
    std::string p;
    const int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) p += piece(2);
    return p;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string atom(int depth) {
    static const char* const kAtoms[] = {
        "a", "b", "c", "A", "B", "x", "|", "\\|", ".", "[ab]", "[^a]", "[a-cX]", "\\d", "\\w", "\\s",
        "\\x00", "\\xe9", "\\b", "^", "$", "\\K", "(?i)", "(?-i)", "(*ACCEPT)", "(*COMMIT)", "(*SKIP)",
        "(*PRUNE)", "(*THEN)", "(*MARK:q)", "(?<=a)", "(?<!b)", "(?=a)", "(?!c)", "\\1", "\\Ga",
        "(?1)", "(?R)", "(?(1)a|b)", "(?|(a)|(bc))", "\\C", "\\X", "\\R", "\\h", "\\x{212a}",
        "(?<n>x)", "\\k<n>", "(?(DEFINE)(?<d>ab))", "(?&d)", "\\Q|a\\E", "(?s:.)", "(?m:^)", "\\A",
    };
    if (depth > 0 && pick(4) == 0) {
      static const char* const kOpen[] = {"(", "(?:", "(?i:", "(?>", "(?=", "(?!"};
      std::string g = kOpen[pick(6)];
      g += piece(depth - 1);
      if (pick(2) == 0) {
        g += '|';
        g += piece(depth - 1);
      }
      g += ')';
      return g;
    }
    return kAtoms[pick(static_cast<int>(sizeof kAtoms / sizeof kAtoms[0]))];
  }

  std::string piece(int depth) {
    std::string a = atom(depth);
    static const char* const kQuant[] = {"", "", "", "*", "+", "?", "{2}", "{0,2}", "*?", "++"};
    const char* q = kQuant[pick(10)];
    // Quantified assertions and verbs are legal but rarely useful: keep them.
    return a + q;
  }

  std::mt19937 rng_;
};

// Random subjects over the bytes patterns use, NUL and a UTF-8 letter
// included; mostly short, some up to 1,024 bytes.
class SubjectGen {
 public:
  explicit SubjectGen(uint32_t seed) : rng_(seed) {}

  std::string subject() {
    static const char kBytes[] = {'a', 'b', 'c', 'A', 'B', 'x', 'y', '|', '1', ' ', '\n', '\0'};
    const uint32_t r = rng_() % 100;
    const size_t n = r < 5 ? 0 : r < 12 ? 1 : r < 90 ? rng_() % 12 : r < 97 ? rng_() % 128 : rng_() % 1025;
    std::string s;
    while (s.size() < n) {
      const uint32_t k = rng_() % 20;
      if (k == 0) {
        s += "\xC3\xA9";  // U+00E9
      } else if (k == 1) {
        s += "\xE2\x84\xAA";  // U+212A KELVIN SIGN, caselessly k in UCP mode
      } else if (k == 2) {
        s += static_cast<char>(0x80 | (rng_() % 64));  // stray continuation byte
      } else {
        s += kBytes[rng_() % sizeof kBytes];
      }
    }
    s.resize(n);
    return s;
  }

 private:
  std::mt19937 rng_;
};

const int kCompileOptions[] = {
    0, PCRE_CASELESS, PCRE_UTF8, PCRE_UTF8 | PCRE_UCP | PCRE_CASELESS, PCRE_MULTILINE, PCRE_DOTALL,
    PCRE_ANCHORED, PCRE_UTF8 | PCRE_CASELESS,
};

std::vector<Compiled> all_patterns() {
  std::vector<Compiled> out;
  auto add = [&out](std::string source, int options) {
    Compiled c(std::move(source), options);
    if (c.re != nullptr) out.push_back(std::move(c));  // PCRE refuses some random shapes
  };
  for (const char* p : kAdversarial)
    for (int o : kCompileOptions) add(p, o);
  PatternGen gen(20261221);
  for (int i = 0; i < 900; ++i) add(gen.pattern(), kCompileOptions[i % 8]);
  return out;
}

TEST(PcreFilter, NeverChangesWhetherAMatchSucceeds) {
  const std::vector<Compiled> patterns = all_patterns();
  ASSERT_GT(patterns.size(), 1000u);
  SubjectGen gen(7);
  std::vector<std::string> subjects;
  for (int i = 0; i < 600; ++i) subjects.push_back(gen.subject());
  subjects.push_back(std::string());
  subjects.push_back(std::string(1, '\0'));
  subjects.push_back(std::string(1024, 'a'));
  subjects.push_back("abc" + std::string(1021, '\0'));

  uint64_t pairs = 0, refused = 0, matched = 0, disagreements = 0;
  for (const Compiled& c : patterns) {
    bool reported = false;  // one report per pattern
    for (const std::string& s : subjects) {
      for (int options : {kSearch, kAnchored}) {
        const bool want = plain(c, s, options);
        const bool got = filtered(c, s, options);
        ++pairs;
        matched += want;
        refused += c.filter.refuses(s.data(), s.size(), options);
        if (got != want && ++disagreements > 0 && !reported) {
          reported = true;
          ADD_FAILURE() << "pattern /" << c.source << "/ options " << c.options << " exec " << options
                        << " subject (" << s.size() << " bytes) \"" << s.substr(0, 40) << "\": plain "
                        << want << ", filtered " << got;
        }
      }
    }
  }
  EXPECT_EQ(disagreements, 0u);
  EXPECT_GE(pairs, 1000000u);
  // The filter does refuse, and the subjects do match: the run proves something.
  EXPECT_GT(refused, pairs / 10);
  EXPECT_GT(matched, pairs / 20);
  std::printf("%llu pairs, %llu matched, %llu refused early\n", static_cast<unsigned long long>(pairs),
              static_cast<unsigned long long>(matched), static_cast<unsigned long long>(refused));
}

// What the filter takes from pcre_fullinfo, on shapes whose facts are known.
TEST(PcreFilter, FactsOfKnownShapes) {
  struct Case {
    const char* pattern;
    int options;
    uint32_t min_length;
    int first_kind;
    bool has_req;
  };
  const Case cases[] = {
      {"abc", 0, 3, 1, true},          {"(?i)abc", 0, 3, 1, true},   {"^abc", 0, 0, 0, false},
      {"[ab]c", 0, 2, 2, true},        {"a*", 0, 0, 0, false},       {"(*ACCEPT)ab", 0, 0, 0, false},
      {"a\\Kb", 0, 2, 1, true},        {"(?<=x)ab", 0, 2, 1, true},  {"(?m)^ab", 0, 2, 0, true},
      {"(?:a(*ACCEPT))??bc", 0, 0, 2, false},  // the study's 2 bytes would refuse "a"
  };
  for (const Case& c : cases) {
    Compiled p(c.pattern, c.options);
    ASSERT_NE(p.re, nullptr) << c.pattern;
    EXPECT_EQ(p.filter.min_length, c.min_length) << c.pattern;
    EXPECT_EQ(p.filter.first_kind, c.first_kind) << c.pattern;
    EXPECT_EQ(p.filter.has_req, c.has_req) << c.pattern;
  }
  // The first byte is taken with its other case: "Abc" is not refused.
  Compiled ci("(?i)abc", 0);
  EXPECT_FALSE(ci.filter.refuses("Abc", 3, kAnchored));
  EXPECT_TRUE(ci.filter.refuses("xbc", 3, kAnchored));
  EXPECT_FALSE(ci.filter.refuses("xAbC", 4, kSearch));
  EXPECT_TRUE(ci.filter.refuses("xAbD", 4, kSearch));
  // With groups the first byte is only known to occur: "abb" matches from
  // offset 0 through the skippable call.
  Compiled call("(?&d)?(?(DEFINE)(?<d>ab))b", 0);
  EXPECT_FALSE(call.filter.first_at_start);
  EXPECT_FALSE(call.filter.refuses("abb", 3, kAnchored));
  EXPECT_TRUE(call.filter.refuses("aaa", 3, kAnchored));
}

}  // namespace
