// Argument slots, caller-owned lists, the parameter-check digit and the
// parameter lines of the debug log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "context/params.h"
#include "include/velk/containers.h"
#include "ruledb/ruledb.h"
#include "tests/support/temp_dir.h"

namespace {

// The slot table is global to the process, so it is emptied on both sides of each test. Without
// that, arguments added by one test would shift the slot numbers the next one relies on. Emptying
// resets the count and the views but leaves the old slot texts in memory.
class ParamSlots : public ::testing::Test {
 protected:
  void SetUp() override { velk_free_func_params_new(); }
  void TearDown() override { velk_free_func_params_new(); }
};

TEST_F(ParamSlots, PrefixesAreInPlaceAndTheReservedRecordFollows) {
  for (int i = 0; i < VELK_PARAM_SLOT_COUNT; ++i) {
    // For i = 2 this gives "PHPFP_C=". The prefix is compared by length because it runs straight
    // into the value with no terminator between them, which is what lets the raw getter return
    // "PHPFP_A=x" as one string.
    const std::string want = std::string("PHPFP_") + char('A' + i) + "=";
    EXPECT_EQ(std::string(velk_param_slots[i].prefix, VELK_PARAM_PREFIX_LEN), want) << i;
  }
  EXPECT_EQ(std::memcmp(&velk_param_slots[VELK_PARAM_SLOT_COUNT], "PHPFP_NAM=", 10), 0);
  // The distance is taken in bytes through char pointers. An 8-byte prefix leaves 1027 bytes for
  // the rest of a slot, and the odd total means the record has no alignment above one, so a wider
  // integer member would change this layout.
  EXPECT_EQ(reinterpret_cast<const char*>(&velk_param_slots[1]) -
                reinterpret_cast<const char*>(&velk_param_slots[0]),
            1035);
}

// The text and the recorded length are separate expectations because they can differ. The text
// ends at the first NUL, while the recorded length is the given length capped at 1024: "ab"
// followed by three NULs, given as 5, reads as "ab" but records 5.
struct SlotCase {
  const char* label;
  std::string value;   // bytes given to the add (NUL bytes allowed)
  uint64_t length;     // length given with them
  std::string stored;  // expected text of the slot
  int32_t recorded;    // expected recorded length
};

TEST_F(ParamSlots, AddStoresCutsAndRecordsLengths) {
  const std::string k1024(1024, 'v'), k1500(1500, 'w');
  const std::vector<SlotCase> cases = {
      {"one char", "x", 1, "x", 1},
      {"exactly 1024", k1024, 1024, k1024, 1024},
      {"1500 is cut", k1500, 1500, k1500.substr(0, 1024), 1024},
      {"NULs after the text", std::string("ab\0\0\0", 5), 5, "ab", 5},
      {"embedded NUL", std::string("ab\0cd", 5), 5, "ab", 5},
      {"length 0", "abc", 0, "", 0},
      {"length shorter than text", "abcdef", 3, "abc", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Stale bytes from an earlier call must never show within the length.
    velk_free_func_params_new();
    // The junk fills slot 0 up to its cut, and emptying leaves it there. The add below reuses slot
    // 0, so any byte it fails to overwrite shows up as a 'J'.
    const std::string junk(1026, 'J');
    ASSERT_EQ(velk_add_func_param_new(junk.c_str(), junk.size()), 0);
    velk_free_func_params_new();

    ASSERT_EQ(velk_add_func_param_value_add_new(c.value.c_str(), c.length), 0);
    // The length starts at -5, a value no case expects, so a getter that forgets to write it
    // cannot pass.
    int32_t index = 0, len = -5;
    const char* got = velk_get_params_index_new(&index, &len);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), c.stored);
    EXPECT_EQ(len, c.recorded);
    EXPECT_EQ(velk_param_lens[0], c.recorded);
    // The loop includes the byte at the recorded length, which is the terminator. For "ab"
    // recorded as 5 it checks bytes 2 to 5, so the "cd" behind an embedded NUL must not be in the
    // slot; for a full slot it checks byte 1024 alone.
    for (int32_t i = int32_t(c.stored.size()); i <= c.recorded; ++i)
      ASSERT_EQ(got[i], '\0') << "byte " << i;
  }
}

TEST_F(ParamSlots, AddNeverReadsPastTheGivenLength) {
  // An unterminated buffer of exactly its length: the byte after it belongs
  // to someone else (AddressSanitizer would report the read).
  char* raw = static_cast<char*>(std::malloc(4));
  std::memcpy(raw, "abcd", 4);
  ASSERT_EQ(velk_add_func_param_value_new(raw, 4), 0);
  std::free(raw);
  EXPECT_STREQ(velk_param_slots[0].value, "abcd");
  EXPECT_EQ(velk_param_lens[0], 4);
  ASSERT_EQ(velk_add_func_param_new(nullptr, 3), 0);  // null reads as the empty text
  EXPECT_STREQ(velk_param_slots[1].value, "");
}

TEST_F(ParamSlots, TenSlotsThenRefused) {
  for (int i = 0; i < 10; ++i) {
    const std::string v(1, char('a' + i));
    ASSERT_EQ(velk_add_func_param_new(v.c_str(), 1), 0);
  }
  // Both add functions draw on the same ten slots, so each is refused once they are full. A
  // refused add returns -1 and leaves the count at 10.
  EXPECT_EQ(velk_add_func_param_new("k", 1), -1);
  EXPECT_EQ(velk_add_func_param_value_new("k", 1), -1);
  EXPECT_EQ(velk_get_params_new_numb(), 10);
  EXPECT_STREQ(velk_get_params_new_raw(9), "PHPFP_J=j");
  EXPECT_EQ(velk_get_params_new_raw(10), nullptr);
}

TEST_F(ParamSlots, IterationRandomAccessAndRaw) {
  ASSERT_EQ(velk_add_func_param_new("x", 1), 0);
  ASSERT_EQ(velk_add_func_param_new("second", 6), 0);
  EXPECT_STREQ(velk_get_params_new_raw(0), "PHPFP_A=x");
  EXPECT_STREQ(velk_get_params_new_raw(1), "PHPFP_B=second");
  EXPECT_EQ(velk_get_params_new_raw(2), nullptr);
  EXPECT_EQ(velk_get_params_new_raw(-1), nullptr);

  // Here the first argument is a cursor: each call returns the slot it names and moves it on by
  // one. After the last filled slot it becomes -1, and it must stay there, or a caller looping
  // once too often would start again at slot 0.
  int32_t it = 0, len = 0;
  EXPECT_STREQ(velk_get_params_new(&it, &len), "x");
  EXPECT_EQ(len, 1);
  EXPECT_EQ(it, 1);
  EXPECT_STREQ(velk_get_params_new(&it, &len), "second");
  EXPECT_EQ(len, 6);
  EXPECT_EQ(velk_get_params_new(&it, &len), nullptr);
  EXPECT_EQ(it, -1);
  EXPECT_EQ(len, 0);
  len = 7;
  EXPECT_EQ(velk_get_params_new(&it, &len), nullptr);  // stays at -1
  EXPECT_EQ(it, -1);
  EXPECT_EQ(len, 0);

  // Unlike the cursor above, the index is left as it was on success, so the same slot can be read
  // again.
  int32_t index = 1;
  EXPECT_STREQ(velk_get_params_index_new(&index, &len), "second");
  EXPECT_EQ(index, 1);
  // Slots 2 and 3 exist but are not filled, 10 is the position of the reserved record, 11 lies
  // beyond it and -1 is the end mark. All must be refused alike. Both variables are set anew each
  // round because a refusal overwrites them.
  for (int32_t bad : {2, 3, -1, 10, 11}) {
    index = bad;
    len = 9;
    EXPECT_EQ(velk_get_params_index_new(&index, &len), nullptr) << bad;
    EXPECT_EQ(index, -1);
    EXPECT_EQ(len, 0);
  }
}

TEST_F(ParamSlots, EmptyingHidesTheOldTexts) {
  ASSERT_EQ(velk_add_func_param_new("kept", 4), 0);
  velk_free_func_params_new();
  EXPECT_EQ(velk_get_params_new_numb(), 0);
  int32_t it = 0, len = 0;
  EXPECT_EQ(velk_get_params_new(&it, &len), nullptr);
  int32_t index = 0;
  EXPECT_EQ(velk_get_params_index_new(&index, &len), nullptr);
  EXPECT_EQ(velk_get_params_new_raw(0), nullptr);
  EXPECT_STREQ(velk_param_slots[0].value, "kept");  // stale, but unreachable
}

// The views: the whole argument, NUL bytes and all, owned by the engine
// unless the host borrows. Every buffer is freed right after the add, so
// AddressSanitizer reports any view left pointing at it.
TEST_F(ParamSlots, ViewsHoldTheWholeArgument) {
  const std::string nul_first = std::string("\0", 1) + "<?php system($_GET[c]);";
  // The 1100 spaces push the tag past the 1024-byte cut, so the slot text is nothing but spaces
  // and the tag can be found only through the view.
  const std::string padded = std::string(1100, ' ') + "<?php";
  const std::string huge(300000, 'x');
  for (const std::string* v : {&nul_first, &padded, &huge}) {
    char* raw = static_cast<char*>(std::malloc(v->size()));
    std::memcpy(raw, v->data(), v->size());
    ASSERT_EQ(velk_add_func_param_new(raw, v->size()), 0);
    std::free(raw);
  }
  for (int i = 0; i < 3; ++i) {
    const std::string& want = i == 0 ? nul_first : i == 1 ? padded : huge;
    SCOPED_TRACE(i);
    // This has to stop the test on a mismatch, since the next line builds a string from the same
    // pointer and length and would read out of bounds if the length were too large.
    ASSERT_EQ(velk_param_views[i].length, want.size());
    EXPECT_EQ(std::string(velk_param_views[i].data, velk_param_views[i].length), want);
  }
  // The slot texts are as before: cut at 1024 and at the first NUL.
  EXPECT_STREQ(velk_param_slots[0].value, "");
  EXPECT_EQ(std::string(velk_param_slots[1].value), std::string(1024, ' '));
  velk_free_func_params_new();
  // The loop covers the whole view array, including entries that were never filled, so after
  // emptying no entry may keep a pointer or a length.
  for (const velk_param_view& v : velk_param_views) {
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.length, 0u);
  }
}

TEST_F(ParamSlots, BorrowedViewsPointAtTheHostsBytes) {
  const std::string arg(5000, 'b');
  velk_set_params_borrowed(1);
  ASSERT_EQ(velk_add_func_param_new(arg.data(), arg.size()), 0);
  // Comparing the pointers themselves, not the bytes, is what tells borrowing from copying. In
  // this mode the host's buffer has to outlive the view, as arg does here.
  EXPECT_EQ(velk_param_views[0].data, arg.data());
  EXPECT_EQ(velk_param_views[0].length, arg.size());
  // Changing the setting empties the table: no borrowed pointer outlives it.
  velk_set_params_borrowed(0);
  EXPECT_EQ(velk_get_params_new_numb(), 0);
  EXPECT_EQ(velk_param_views[0].data, nullptr);
  ASSERT_EQ(velk_add_func_param_new(arg.data(), arg.size()), 0);
  EXPECT_NE(velk_param_views[0].data, arg.data());
}

TEST_F(ParamSlots, WithoutMemoryBothEndsAreKept) {
  // The argument is 4 + 10000 + 4 = 10008 bytes. With no memory for a copy, the view falls back to
  // the first 1024 and the last 1024 bytes, 2048 in all, so "head" and "tail" both survive and
  // only the middle is lost.
  const std::string arg = "head" + std::string(10000, '.') + "tail";
  velk_param_alloc = [](size_t) -> void* { return nullptr; };
  ASSERT_EQ(velk_add_func_param_new(arg.data(), arg.size()), 0);
  velk_param_alloc = std::malloc;
  const std::string seen(velk_param_views[0].data, velk_param_views[0].length);
  EXPECT_EQ(seen, arg.substr(0, 1024) + arg.substr(arg.size() - 1024));
}

TEST(ParamFlags, ThirdCharacterMinusZero) {
  EXPECT_EQ(velk_get_params_flags("a.0"), 0);
  EXPECT_EQ(velk_get_params_flags("a.6"), 6);
  EXPECT_EQ(velk_get_params_flags("bx4"), 4);
  // The result is not limited to the digits 0 to 9: 0x7f is 127 and '0' is 48, so this gives 79.
  EXPECT_EQ(velk_get_params_flags("ab\x7f"), 0x7f - '0');
}

// The lookup reads the dictionary view of the installed root. A heap map
// stands in for a loaded region here: both share one layout and lookup.
class FunctionHooked : public ::testing::Test {
 protected:
  // The installed root is a member of this fixture, so it is taken out of the engine before the
  // fixture is destroyed.
  void TearDown() override {
    map_deinit_(&root_.functions.core);
    velk_ruledb_clear_root();
  }
  void add(const char* name, const char* code) {
    // Three code characters are followed by five zero bytes. The array is gone when this function
    // returns, yet later lookups find the code, so the map keeps its own copy.
    char value[8] = {};
    std::memcpy(value, code, 3);
    ASSERT_EQ(map_set_(&root_.functions.core, name, value, sizeof value), 0);
  }
  velk_global_data root_{};
};

TEST_F(FunctionHooked, CopiesTheThreeCodeCharacters) {
  // The 'q' filler shows exactly which bytes a lookup writes: after "s04" the fourth is still 'q',
  // so callers must not treat the result as a terminated string.
  char out[4] = {'q', 'q', 'q', 'q'};
  EXPECT_EQ(velk_is_function_hooked("system", out), nullptr);  // nothing loaded

  add("system", "s04");
  add("eval", "e.6");
  ASSERT_EQ(velk_ruledb_install_root(&root_, nullptr, nullptr), 0);
  EXPECT_EQ(velk_is_function_hooked("system", out), out);
  EXPECT_EQ(std::string(out, 4), "s04q");  // no terminator written
  EXPECT_EQ(velk_get_params_flags(out), 4);
  EXPECT_EQ(velk_is_function_hooked("eval", out), out);
  EXPECT_EQ(std::string(out, 3), "e.6");
  EXPECT_EQ(velk_get_params_flags(out), 6);
  EXPECT_EQ(velk_is_function_hooked("exec", out), nullptr);
  // "sys" is only the beginning of a stored name; a lookup must match whole names.
  EXPECT_EQ(velk_is_function_hooked("sys", out), nullptr);

  velk_ruledb_install_static_root();  // flat mode carries no dictionary
  EXPECT_EQ(velk_is_function_hooked("system", out), nullptr);
}

// ---- List interface -------------------------------------------------------

std::vector<std::string> values(const velk_func_params& l) {
  std::vector<std::string> v;
  // Each value is read as a C string, so an entry made from "ab\0cd" appears here as "ab".
  for (const velk_func_param* e = l.head; e; e = e->next) v.emplace_back(e->value);
  return v;
}

TEST(ParamList, AppendCutsCopiesAndNumbers) {
  velk_func_params list{};
  const std::string big(3000, 'z');
  ASSERT_EQ(velk_add_func_param(&list, nullptr, 10), 0);
  ASSERT_EQ(velk_add_func_param(&list, "abc", 0), 0);
  // The last argument is the limit. The 3000 characters are cut at 1024 although the limit given
  // is 5000, and the 12345 shows up in neither the text nor the recorded limit.
  ASSERT_EQ(velk_add_func_param_value(&list, big.c_str(), 12345, 5000), 0);
  ASSERT_EQ(velk_add_func_param_value_add(&list, "abcdef", "arg", 3), 0);
  ASSERT_EQ(velk_add_func_param_value_add(&list, "ab\0cd", nullptr, 5), 0);
  EXPECT_EQ(velk_add_func_param(&list, "neg", -4), 0);  // negative limit keeps nothing

  ASSERT_EQ(list.count, 6);
  EXPECT_EQ(values(list), (std::vector<std::string>{"", "", big.substr(0, 1024), "abc", "ab", ""}));
  // Recorded limits are the given ones brought into 0 to 1024: 5000 becomes 1024 and -4 becomes 0.
  // They do not follow the text length, so the null text with limit 10 still records 10.
  const int32_t limits[] = {10, 0, 1024, 3, 5, 0};
  int i = 0;
  for (const velk_func_param* e = list.head; e; e = e->next, ++i) {
    EXPECT_EQ(e->position, i + 1);
    EXPECT_EQ(e->limit, limits[i]) << i;
    if (i == 3) {
      ASSERT_NE(e->name, nullptr);
      EXPECT_STREQ(e->name, "arg");
    } else {
      EXPECT_EQ(e->name, nullptr) << i;
    }
  }
  EXPECT_EQ(list.tail->next, nullptr);
  EXPECT_EQ(list.error, 0);

  velk_free_func_params(&list);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(list.count, 0);
  ASSERT_EQ(velk_add_func_param(&list, "again", 100), 0);
  EXPECT_EQ(list.head->position, 1);
  velk_free_func_params(&list);
}

// Allocator that fails the n-th call from now (counting from 1).
int g_fail_at = 0;
void* failing_alloc(size_t size) {
  // With g_fail_at at 2, the first call lowers it to 1 and allocates, and the second lowers it to
  // 0 and fails. At 0 the countdown is off, so exactly one allocation fails.
  if (g_fail_at > 0 && --g_fail_at == 0) return nullptr;
  return std::malloc(size);
}

class ParamListAllocFailure : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { velk_param_alloc = failing_alloc; }
  void TearDown() override {
    velk_param_alloc = std::malloc;
    g_fail_at = 0;
  }
};

// Allocation 1 is the entry, 2 its value, 3 its name.
TEST_P(ParamListAllocFailure, FailedAppendLeavesListAndFlagsError) {
  velk_func_params list{};
  ASSERT_EQ(velk_add_func_param_value_add(&list, "one", "n1", 100), 0);
  g_fail_at = GetParam();
  EXPECT_EQ(velk_add_func_param_value_add(&list, "two", "n2", 100), -1);
  EXPECT_EQ(list.error, 1);
  EXPECT_EQ(list.count, 1);
  EXPECT_EQ(list.head, list.tail);
  g_fail_at = 0;
  ASSERT_EQ(velk_add_func_param_value_add(&list, "three", "n3", 100), 0);
  ASSERT_EQ(velk_add_func_param(&list, "four", 100), 0);
  EXPECT_EQ(values(list), (std::vector<std::string>{"one", "three", "four"}));
  // The failed append used up no number, so "three" takes position 2 directly after "one".
  EXPECT_EQ(list.head->next->position, 2);
  EXPECT_EQ(list.tail->position, 3);
  EXPECT_EQ(list.error, 1);  // stays set
  velk_free_func_params(&list);
  // Freeing resets head, tail and count but not the error flag, so a caller can still learn of a
  // lost argument afterwards.
  EXPECT_EQ(list.error, 1);
}

INSTANTIATE_TEST_SUITE_P(EachAllocation, ParamListAllocFailure, ::testing::Values(1, 2, 3));

// ---- Debug log lines ------------------------------------------------------

class ParamLog : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_ + "/engine.log";
    // The log writer appends a dot and the process id to the path it is given, so the output must
    // be looked for under this name and not under base_.
    file_ = base_ + "." + std::to_string(getpid());
    velk_free_func_params_new();
  }
  void TearDown() override { velk_free_func_params_new(); }
  std::string log() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  const velk_test::TempDir tmp_{"velk-params"};
  // This is initialised from tmp_, so it must stay declared after it; members are built in
  // declaration order.
  const std::string dir_ = tmp_.path();
  std::string base_, file_;
};

TEST_F(ParamLog, SlotsMakeOneTimeStampedLine) {
  velk_print_params_new("mail", base_.c_str());
  EXPECT_FALSE(std::filesystem::exists(file_));  // no filled slot: nothing

  ASSERT_EQ(velk_add_func_param_new("a", 1), 0);
  ASSERT_EQ(velk_add_func_param_new("b", 1), 0);
  velk_print_params_new("mail", nullptr);
  EXPECT_FALSE(std::filesystem::exists(file_));
  velk_print_params_new("mail", base_.c_str());
  // The match spans the whole file, so the two calls that should write nothing must have left
  // nothing. Each value is followed by a comma, the last one too.
  EXPECT_TRUE(std::regex_match(log(), std::regex(R"(\[[0-9]+\.[0-9]+\] FUNC PARAMS mail:a,b,\n)")))
      << log();
}

TEST_F(ParamLog, ListMakesOneTimeStampedLine) {
  velk_func_params list{};
  velk_print_params(nullptr, "exec", base_.c_str());
  velk_print_params(&list, "exec", nullptr);
  EXPECT_FALSE(std::filesystem::exists(file_));

  // An empty list still writes a line, whereas an empty slot table writes none. The next print
  // appends to the same file, which is why the pattern below expects two lines.
  velk_print_params(&list, "exec", base_.c_str());  // empty list: head and line end
  ASSERT_EQ(velk_add_func_param(&list, "ls -l", 100), 0);
  ASSERT_EQ(velk_add_func_param(&list, "x", 100), 0);
  velk_print_params(&list, "exec", base_.c_str());
  velk_free_func_params(&list);
  EXPECT_TRUE(std::regex_match(
      log(), std::regex(R"(\[[0-9]+\.[0-9]+\] FUNC PARAMS exec:\n\[[0-9]+\.[0-9]+\] FUNC PARAMS exec:ls -l,x,\n)")))
      << log();
}

}  // namespace
