// The match budget: an expression that would run for an attacker-chosen
// time, or recurse past any stack, ends at its limit with an outcome of its
// own; a linear one over a long argument stays well inside it.
#include <gtest/gtest.h>
#include <pcre.h>

#include <string>

#include "detection/detection.h"

namespace {

struct Compiled {
  explicit Compiled(const char* re) {
    const char* msg = nullptr;
    int off = 0;
    code = pcre_compile(re, 0, &msg, &off, nullptr);
  }
  ~Compiled() { pcre_free(code); }
  pcre* code;
};

TEST(MatchBudget, OutcomesAndTheirCount) {
  struct Case {
    const char* re;
    std::string subject;
    int options;
    int want;
  };
  const std::string near(40, 'a');
  const std::string long_a(1 << 20, 'a');
  const Case cases[] = {
      {"(a+)+b", near + "ab", velk_pcre_search, velk_rx_yes},
      {"(a+)+b", near + "c", velk_pcre_search, velk_rx_limit},           // exponential
      {"[\\s\\S]*?(?:(a+)+b)", near + "c", velk_pcre_anchored, velk_rx_limit},
      // One recursion level per repeat of the group: past the stack budget
      // on a long argument, where PCRE's own default would overflow it.
      {"(?:a|b)*c", long_a, velk_pcre_anchored, velk_rx_limit},
      // Linear searches of a megabyte stay inside the budget.
      {"[\\s\\S]*?(?:<\\?php)", long_a + "<?php", velk_pcre_anchored, velk_rx_yes},
      {"[\\s\\S]*?(?:<\\?php)", long_a, velk_pcre_anchored, velk_rx_no},
      {"<\\?php", long_a, velk_pcre_search, velk_rx_no},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.re);
    Compiled re(c.re);
    ASSERT_NE(re.code, nullptr);
    const uint64_t before = velk_regex_limit_hits;
    EXPECT_EQ(velk_regex_exec(re.code, nullptr, c.subject.data(), int(c.subject.size()), c.options), c.want);
    EXPECT_EQ(velk_regex_limit_hits - before, c.want == velk_rx_limit ? 1u : 0u);
    // The yes/no form lets an undecided expression count as matching.
    EXPECT_EQ(velk_regex_match(re.code, nullptr, c.subject.data(), int(c.subject.size()), c.options),
              c.want != velk_rx_no);
  }
}

TEST(MatchBudget, GrowsWithTheSubjectOnlyForOneAnchoredAttempt) {
  EXPECT_EQ(velk_match_budget(0, velk_pcre_search), velk_match_steps_base);
  EXPECT_EQ(velk_match_budget(1 << 20, velk_pcre_search), velk_match_steps_base);
  EXPECT_EQ(velk_match_budget(1 << 20, velk_pcre_anchored),
            velk_match_steps_base + velk_match_steps_per_byte * (1ul << 20));
}

}  // namespace
