// The check result: matched-rule fill, internal and log verdicts, and the
// action filter, driven the way every check drives them.
#include <gtest/gtest.h>

#include <cstring>

#include "detection/detection.h"
#include "include/velk/log.h"

namespace {

// One row of the table: id, type and danger_rule go into the fill, category and recognizer are
// expected back, and what also becomes the test's name.
struct FillCase {
  const char* what;
  uint64_t id;
  int32_t type;
  bool danger_rule;
  int32_t category;
  int32_t recognizer;
};

class ResultFill : public ::testing::TestWithParam<FillCase> {
 protected:
  // The mode is shared by the whole process and would turn later matches into recognizer 5, so it
  // is switched off after each case.
  void TearDown() override { velk_reset_logger_rce(); }
};

TEST_P(ResultFill, CategoryAndRecognizer) {
  const FillCase& c = GetParam();
  velk_check_result r;
  // Filling the struct with 0x5a first means a field that neither the clear nor the later calls
  // set shows up as garbage instead of a lucky zero.
  std::memset(&r, 0x5a, sizeof r);
  velk_result_clear(&r);
  velk_result_fill_match(&r, c.id, c.type, c.danger_rule, "rule-name");
  velk_result_internal_verdict(&r);
  EXPECT_EQ(r.result, 1);
  // Only the low 32 bits survive, read as signed: 2^32 + 90000 gives 90000, and 0xfffffff0 gives
  // -16.
  EXPECT_EQ(r.chain_id, static_cast<int32_t>(static_cast<uint32_t>(c.id)));
  EXPECT_EQ(r.spare, 0);
  EXPECT_STREQ(r.rule_name, "rule-name");
  EXPECT_EQ(r.category, c.category);
  EXPECT_EQ(r.recognizer, c.recognizer);
  EXPECT_STREQ(r.message, c.recognizer == 5 ? "Internal recognizer" : "Common recognizer");
  // The requested action 3 is passed through for a common match, while an internal one asks for 0.
  EXPECT_EQ(velk_result_action(&r, 3), c.recognizer == 5 ? 0u : 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResultFill,
    ::testing::Values(FillCase{"plain low id", 100, 0, false, 0, 4},
                      FillCase{"just below the category range", 79999, 0, false, 0, 4},
                      FillCase{"category range start", 80000, 0, false, 1, 4},
                      FillCase{"category range end", 119999, 0, false, 1, 4},
                      FillCase{"type 1 anywhere", 5, 1, false, 1, 4},
                      FillCase{"internal id", 120000, 0, false, 0, 5},
                      FillCase{"danger rule overrides category 1", 90000, 1, true, 2, 4},
                      FillCase{"danger rule of type 4 keeps category 1", 90000, 4, true, 1, 4},
                      FillCase{"danger rule of type 4 below the range", 10, 4, true, 0, 4},
                      // The range test uses all 64 bits; chain_id only the low 32.
                      FillCase{"high bits leave the range", (1ull << 32) + 90000, 0, false, 0, 4},
                      FillCase{"low 32 bits negative", 0xfffffff0ull, 0, false, 0, 4}),
    [](const auto& info) {
      // GoogleTest parameter names may hold only letters, digits and underscores, so "type 1
      // anywhere" becomes "type_1_anywhere". Two rows must not end up with the same name.
      std::string n = info.param.what;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Result, RceLoggerModeMakesAnyMatchInternal) {
  velk_check_result r;
  velk_result_clear(&r);
  velk_result_fill_match(&r, 7, 0, false, nullptr);
  // Set after the fill, so it is the verdict step that reads the mode. Id 7 would otherwise give
  // recognizer 4.
  velk_set_logger_rce();
  velk_result_internal_verdict(&r);
  velk_reset_logger_rce();
  EXPECT_EQ(r.recognizer, 5);
  EXPECT_STREQ(r.message, "Internal recognizer");
  EXPECT_EQ(r.chain_id, 7);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.rule_name, nullptr);
}

TEST(Result, RceLoggerModeAloneDoesNotReportANonMatch) {
  velk_check_result r;
  velk_result_clear(&r);
  velk_set_logger_rce();
  velk_result_internal_verdict(&r);
  velk_reset_logger_rce();
  EXPECT_EQ(r.recognizer, 0);
  EXPECT_EQ(r.message, nullptr);
}

// Follows the order of the checks: clear, fill on a match, internal verdict, then log verdict,
// which acts only when nothing has matched yet.
TEST(Result, LogVerdict) {
  velk_check_result none;
  velk_result_clear(&none);
  velk_result_internal_verdict(&none);
  velk_result_log_verdict(&none, 0);
  const velk_check_result zero = {};
  EXPECT_EQ(std::memcmp(&none, &zero, sizeof none), 0) << "no match and no log flag: all zero";

  // The same untouched result with the log flag on becomes a hit of recognizer 2, without id or
  // rule name, and its action 9 passes through.
  velk_result_log_verdict(&none, 1);
  EXPECT_EQ(none.result, 1);
  EXPECT_EQ(none.recognizer, 2);
  EXPECT_EQ(none.chain_id, 0);
  EXPECT_EQ(none.rule_name, nullptr);
  EXPECT_STREQ(none.message, "Log recognizer");
  EXPECT_EQ(velk_result_action(&none, 9), 9u);

  velk_check_result hit;
  velk_result_clear(&hit);
  velk_result_fill_match(&hit, 42, 0, false, "n");
  velk_result_log_verdict(&hit, 1);
  EXPECT_EQ(hit.recognizer, 4) << "a match is left as it is";
  EXPECT_EQ(hit.chain_id, 42);
  EXPECT_STREQ(hit.message, "Common recognizer");
  EXPECT_EQ(velk_result_action(&hit, 9), 9u);
  // The flag in spare changes only the action: the match stays recorded, yet the requested 9
  // becomes 0.
  hit.spare = VELK_RESULT_SHADOW;
  EXPECT_EQ(velk_result_action(&hit, 9), 0u) << "a rule that only logs asks for no action";
}

}  // namespace
