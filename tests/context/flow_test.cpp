// The flow string (folding, the 512-code cap, the slides through the area)
// and the prepared buffer.

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "context/flow.h"

namespace {

// ---- Flow -------------------------------------------------------------------

// One step of a scenario: a letter adds it, '+' reports another operation,
// '^' marks the newest code.
std::string run(uint64_t limit, const std::string& steps) {
  velk_queue_buffer_init(limit);
  for (char s : steps) {
    if (s == '+')
      velk_queue_buffer_anyop();
    else if (s == '^')
      velk_queue_buffer_uppercase_last();
    else
      velk_queue_buffer_add(s);
  }
  return velk_queue_buffer_string();
}

TEST(Flow, Scenarios) {
  struct Case {
    uint64_t limit;
    const char* steps;
    const char* want;
  };
  const Case cases[] = {
      {0, "", ""},
      {0, "^", ""},
      {0, "abc", "c|b|a|"},
      {1, "aa", "a|"},
      {1, "a+a", "a|a|"},
      {0, "aa", "a|a|"},
      {1, "a^a", "a|A|"},
      {1, "aba", "a|b|a|"},
      {3, "a++a", "a|"},
      {3, "a+++a", "a|a|"},
      {3, "a++aa", "a|"},  // folding resets the count of other operations
      {2, "A^a^", "A|A|"},
      {5, "bb^b", "b|B|"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.limit, c.steps), c.want) << c.limit << " " << c.steps;
    EXPECT_EQ(velk_queue_buffer_string_len(), int(std::string(c.want).size()));
  }
  run(0, "abc");
  EXPECT_EQ(velk_queue_count, 3);
}

TEST(Flow, CapKeepsTheNewest512Codes) {
  velk_queue_buffer_init(0);
  std::string want;
  for (int i = 0; i < 600; ++i) {
    const char l = (i % 2) ? 'y' : 'x';
    velk_queue_buffer_add(l);
    want.insert(0, {l, '|'});
  }
  want.resize(1024);
  EXPECT_EQ(velk_queue_count, 512);
  EXPECT_EQ(velk_queue_buffer_string_len(), 1024);
  EXPECT_EQ(std::string(velk_queue_buffer_string()), want);
  EXPECT_EQ(want.substr(0, 4), "y|x|");
}

// Checks the buffer against a plain model of the rules after every step of
// a long random run: many thousand adds at the cap, so the string slides to
// the front of the area and is moved back to its end many times.
TEST(Flow, LongRunMatchesModel) {
  std::mt19937 rng(12345);
  std::string model;  // the expected flow string, newest code first
  uint64_t limit = 0, anyop = 0;
  int moves_back = 0, adds_at_cap = 0;
  const char* prev_head = nullptr;

  auto reset = [&](uint64_t l) {
    velk_queue_buffer_init(l);
    model.clear();
    limit = l;
    anyop = 0;
  };
  reset(0);
  for (int step = 0; step < 40000; ++step) {
    const unsigned r = rng() % 100;
    if (r == 0 && rng() % 40 == 0) {  // a new request now and then
      reset(rng() % 3);
    } else if (r < 10) {
      velk_queue_buffer_anyop();
      ++anyop;
    } else if (r < 13) {
      velk_queue_buffer_uppercase_last();
      if (!model.empty()) model[0] = char(std::toupper(static_cast<unsigned char>(model[0])));
    } else {
      const char letter = "abcdeA"[rng() % 6];
      if (!model.empty() && model[0] == letter && anyop < limit) {
        anyop = 0;
      } else {
        if (model.size() == 2 * 512) {
          model.resize(model.size() - 2);
          ++adds_at_cap;
        }
        model.insert(0, {letter, '|'});
        anyop = 0;
      }
      velk_queue_buffer_add(letter);
    }

    ASSERT_EQ(velk_queue_buffer_string(), model) << "step " << step;
    ASSERT_EQ(velk_queue_buffer_string_len(), int(model.size()));
    ASSERT_EQ(velk_queue_count, int(model.size() / 2));
    // The string and its terminator always lie inside the area.
    const char* head = velk_queue_buffer_string();
    ASSERT_GE(head, velk_queue_buffer);
    ASSERT_LE(head + velk_queue_len, velk_queue_buffer + VELK_QUEUE_AREA);
    if (prev_head && head > prev_head + 2) ++moves_back;
    prev_head = head;
  }
  // The run did cross the slides.
  EXPECT_GE(adds_at_cap, 5000);
  EXPECT_GE(moves_back, 5);
}

// ---- Prepared buffer ------------------------------------------------------

class Prepared : public ::testing::Test {
 protected:
  void SetUp() override { velk_clear_prepared_buffer(); }
  void TearDown() override { velk_clear_prepared_buffer(); }
};

TEST_F(Prepared, RequestAndDynamicLimits) {
  for (int i = 0; i < 80; ++i)
    ASSERT_EQ(velk_add_prepared_buffer_req_data(std::to_string(i).c_str()), 1);
  EXPECT_EQ(velk_add_prepared_buffer_req_data("81st"), -1);
  EXPECT_EQ(velk_fix_prepared_buffer(), 80);
  EXPECT_EQ(velk_is_prepared_buffer_fixed(), 80);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(velk_add_prepared_buffer_dyn_data("d"), 1);
  EXPECT_EQ(velk_add_prepared_buffer_dyn_data("101st"), -1);
  EXPECT_EQ(velk_prepared_buffer_length(), 100);
  EXPECT_STREQ(velk_prepared_buffer_get(79), "79");
  EXPECT_STREQ(velk_prepared_buffer_get(99), "d");
  EXPECT_EQ(velk_prepared_buffer_get(100), nullptr);
}

TEST_F(Prepared, FixRestoreNullAndCut) {
  EXPECT_EQ(velk_is_prepared_buffer_fixed(), 0);
  EXPECT_EQ(velk_add_prepared_buffer_req_data(nullptr), 0);
  EXPECT_EQ(velk_add_prepared_buffer_dyn_data(nullptr), 0);
  EXPECT_EQ(velk_prepared_buffer_length(), 0);

  const std::string big(5000, 'r');
  ASSERT_EQ(velk_add_prepared_buffer_req_data(big.c_str()), 1);
  ASSERT_EQ(velk_add_prepared_buffer_req_data("b"), 1);
  ASSERT_EQ(velk_add_prepared_buffer_req_data("c"), 1);
  EXPECT_EQ(std::string(velk_prepared_buffer_get(0)), big.substr(0, 4095));
  EXPECT_EQ(velk_fix_prepared_buffer(), 3);

  ASSERT_EQ(velk_add_prepared_buffer_dyn_data(std::string(300, 'L').c_str()), 1);
  ASSERT_EQ(velk_add_prepared_buffer_dyn_data("e"), 1);
  EXPECT_EQ(velk_restore_buffer_for_dynamic(), 3);
  EXPECT_EQ(velk_prepared_buffer_length(), 3);
  EXPECT_EQ(velk_prepared_buffer_get(3), nullptr);
  EXPECT_EQ(velk_prepared_buffer_get(-1), nullptr);
  // A reused entry carries nothing of its earlier, longer text.
  ASSERT_EQ(velk_add_prepared_buffer_dyn_data("s"), 1);
  EXPECT_STREQ(velk_prepared_buffer_get(3), "s");

  velk_clear_prepared_buffer();
  EXPECT_EQ(velk_prepared_buffer_length(), 0);
  EXPECT_EQ(velk_is_prepared_buffer_fixed(), 0);
  EXPECT_EQ(velk_prepared_buffer_get(0), nullptr);
}

}  // namespace
