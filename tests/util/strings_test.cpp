// Trimming, integer formatting, bounded appending and the prefix test.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/util.h"

namespace {

// Vertical tab and form feed count as white space, inner blanks stay, and the byte 0xE9 is kept as
// a letter would be. The result is a separate heap string the caller must free, even when nothing
// is left of the input; only a null input gives null.
TEST(StrTrim, DropsSurroundingWhiteSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {" \tab c\n", "ab c"}, {"", ""}, {" \t\r\n\v\f", ""}, {"abc", "abc"}, {"  a", "a"}, {"a  ", "a"},
      {"\xE9t\xE9 ", "\xE9t\xE9"},
  };
  for (const auto& [in, want] : cases) {
    char* got = velk_my_strtrim(in);
    ASSERT_NE(got, nullptr) << in;
    EXPECT_STREQ(got, want) << in;
    std::free(got);
  }
  EXPECT_EQ(velk_my_strtrim(nullptr), nullptr);
}

// The return value is the text's length without the terminator. Negative values are written as
// "0", and a base outside 2 to 36 gives empty text and length 0. Digits above 9 are lower-case
// letters, so 255 in base 16 is "ff".
TEST(IntToText, Conversions) {
  struct Case {
    int64_t value;
    int64_t base;
    const char* text;
  };
  const Case cases32[] = {
      {255, 16, "ff"}, {0, 10, "0"}, {-5, 10, "0"}, {INT32_MIN, 10, "0"}, {35, 36, "z"}, {36, 36, "10"},
      {5, 2, "101"},   {INT32_MAX, 10, "2147483647"}, {INT32_MAX, 2, "1111111111111111111111111111111"},
      {9, 10, "9"},    {10, 16, "a"}, {7, 1, ""}, {7, 0, ""}, {7, 37, ""}, {7, -2, ""},
  };
  for (const auto& c : cases32) {
    char buf[40];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(velk_itoa(static_cast<int32_t>(c.value), buf, static_cast<int32_t>(c.base)),
              static_cast<int>(std::strlen(c.text)))
        << c.value << " base " << c.base;
    EXPECT_STREQ(buf, c.text) << c.value << " base " << c.base;
  }
  const Case cases64[] = {
      {10000000000LL, 10, "10000000000"}, {INT64_MAX, 16, "7fffffffffffffff"}, {INT64_MIN, 10, "0"},
      {-1, 16, "0"}, {INT64_MAX, 36, "1y2p0ij32e8e7"}, {1, 2, "1"},
  };
  for (const auto& c : cases64) {
    char buf[70];
    EXPECT_EQ(velk_ltoa(c.value, buf, c.base), static_cast<int>(std::strlen(c.text))) << c.value;
    EXPECT_STREQ(buf, c.text);
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(velk_lltoa(c.value, buf, c.base), static_cast<int>(std::strlen(c.text))) << c.value;
    EXPECT_STREQ(buf, c.text);
  }
}

// The room left doubles as the write position, counted back from the end: after "abc" it is 5, so
// the next piece starts at 8 - 5 = 3. The caller must carry the same counter from call to call.
TEST(StrnAdd, AppendsWithinRoom) {
  char buf[9];
  std::memset(buf, 0, sizeof buf);
  buf[8] = '#';  // guard byte past the usable 8
  uint64_t room = 8;
  velk_strnadd(buf, "abc", 3, 8, &room);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(room, 5u);
  velk_strnadd(buf, "defgh", 5, 8, &room);
  EXPECT_EQ(std::memcmp(buf, "abcdefgh#", 9), 0);  // full: no terminator written
  EXPECT_EQ(room, 0u);
  velk_strnadd(buf, "xyz", 3, 8, &room);  // nothing more fits
  EXPECT_EQ(std::memcmp(buf, "abcdefgh#", 9), 0);
  EXPECT_EQ(room, 0u);

  // A piece longer than the room is cut.
  std::memset(buf, 'Z', sizeof buf);
  room = 8;
  velk_strnadd(buf, "0123456789", 10, 8, &room);
  EXPECT_EQ(std::memcmp(buf, "01234567Z", 9), 0);
  EXPECT_EQ(room, 0u);

  // Only length bytes are taken; a room beyond end writes nothing.
  std::memset(buf, 0, sizeof buf);
  room = 8;
  velk_strnadd(buf, "abcdef", 2, 8, &room);
  EXPECT_STREQ(buf, "ab");
  room = 9;
  velk_strnadd(buf, "q", 1, 8, &room);
  EXPECT_STREQ(buf, "ab");
  // Room 9 with end 8 would put the position at -1, so the call leaves both buffer and counter
  // alone.
  EXPECT_EQ(room, 9u);
}

// The result has three values: 1 for a match, 0 for none and -1 when either argument is null.
// Since -1 is also true in a condition, callers must compare with 1. An empty prefix matches every
// text here, the empty one included.
TEST(HasPrefix, Cases) {
  EXPECT_EQ(velk_has_prefix("index.php", "index"), 1);
  EXPECT_EQ(velk_has_prefix("index.php", "index.php"), 1);
  EXPECT_EQ(velk_has_prefix("index.php", ""), 1);
  EXPECT_EQ(velk_has_prefix("", ""), 1);
  EXPECT_EQ(velk_has_prefix("index.php", "x"), 0);
  EXPECT_EQ(velk_has_prefix("ind", "index"), 0);
  EXPECT_EQ(velk_has_prefix("", "a"), 0);
  EXPECT_EQ(velk_has_prefix("index.php", nullptr), -1);
  EXPECT_EQ(velk_has_prefix(nullptr, "x"), -1);
  EXPECT_EQ(velk_has_prefix(nullptr, nullptr), -1);
}

}  // namespace
