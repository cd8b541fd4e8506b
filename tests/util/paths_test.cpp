// Textual path normalisation and the two resolvers built on it.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/temp_dir.h"
#include "util/util.h"

namespace {

struct NormCase {
  const char* in;
  const char* out;
};

// Past the start, a dot component is settled only when a slash follows it: "/a/./b" gives "/a/b",
// while the closing ".." of "/a/.." stays as text. A leading "./" or "../" of a relative path is
// kept. Going up stops at the root, and leaving a relative path's first component yields a leading
// slash, so "a/../b" gives "/b".
TEST(ResolvePath, NormalisesTextually) {
  const NormCase cases[] = {
      {"/a/b/../c", "/a/c"},   {"/a/./b", "/a/b"},     {"/a//b/", "/a/b"},       {"//", "/"},
      {"/", "/"},              {"///", "/"},           {"/a/.", "/a/."},         {"/a/..", "/a/.."},
      {"/../x", "/x"},         {"./a", "./a"},         {"../a", "../a"},         {"a/./b", "a/b"},
      {"a/../b", "/b"},        {"/a/../../b", "/b"},   {"/a/b/../../c", "/c"},   {"", ""},
      {"/./", "/"},            {"/a/../", "/"},        {"a/../", "/"},           {"/a/./../b", "/b"},
      {"a//b", "a/b"},         {"/a/b/./", "/a/b"},    {"/.hidden/...", "/.hidden/..."},
      {"/a/..b/c", "/a/..b/c"}, {"/a/.b/./c", "/a/.b/c"}, {"x/y/z/../../w", "x/w"},
  };
  for (const auto& c : cases) {
    char out[VELK_PATH_MAX];
    // The fill leaves no stray zero byte, so a result lacking its own terminator would not compare
    // equal.
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(velk_resolve_path(c.in, out), out) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
}

TEST(ResolvePath, NullArguments) {
  char out[VELK_PATH_MAX] = "junk";
  EXPECT_EQ(velk_resolve_path(nullptr, out), nullptr);
  // A null input still clears the buffer, so a caller that ignores the return value finds no stale
  // text.
  EXPECT_STREQ(out, "");
  EXPECT_EQ(velk_resolve_path("/a", nullptr), nullptr);
}

// Results beyond 4095 characters fail and leave the empty text; the buffer is
// an exact-size heap block so that a write past it is caught.
TEST(ResolvePath, LongestResultFitsLongerFails) {
  std::vector<char> out(VELK_PATH_MAX);
  // One slash and 4094 letters make 4095 characters, which together with the terminator fill the
  // buffer exactly.
  const std::string fits = "/" + std::string(4094, 'a');
  ASSERT_EQ(velk_resolve_path(fits.c_str(), out.data()), out.data());
  EXPECT_EQ(std::string(out.data()), fits);

  const std::string too_long = "/" + std::string(4095, 'a');
  EXPECT_EQ(velk_resolve_path(too_long.c_str(), out.data()), nullptr);
  EXPECT_STREQ(out.data(), "");

  // A component removed later does not help: the output overflowed first.
  const std::string overflow_then_back = "/" + std::string(4095, 'a') + "/../b";
  EXPECT_EQ(velk_resolve_path(overflow_then_back.c_str(), out.data()), nullptr);

  // A long input that collapses to a short output is fine.
  const std::string many_slashes = std::string(9000, '/') + "a" + std::string(9000, '/');
  ASSERT_NE(velk_resolve_path(many_slashes.c_str(), out.data()), nullptr);
  EXPECT_STREQ(out.data(), "/a");
  std::string dots;
  // Each round adds a dot component and, where it meets the next, a doubled slash: 6001 characters
  // in all shrink to "/x".
  for (int i = 0; i < 2000; ++i) dots += "/./";
  dots += "x";
  ASSERT_NE(velk_resolve_path(dots.c_str(), out.data()), nullptr);
  EXPECT_STREQ(out.data(), "/x");
}

struct LocalCase {
  const char* path;
  const char* base;
  const char* out;
};

// A relative path is appended to the base after a slash and the whole is normalised, so
// "../../../y" under "/srv" climbs no higher than "/y". An absolute path ignores the base. An
// empty base adds no slash, which keeps "y" relative, and an empty path yields the base itself.
TEST(RealpathLocal, JoinsAndNormalises) {
  const LocalCase cases[] = {
      {"x/../y", "/srv/app/", "/srv/app/y"},
      {"/etc//hosts", "/srv/app", "/etc/hosts"},
      {"/etc//hosts", "", "/etc/hosts"},
      {"../y", "/srv/app", "/srv/y"},
      {"y", "", "y"},
      {"y", "/", "/y"},
      {"./y", "/srv//app/./", "/srv/app/y"},
      {"../../../y", "/srv", "/y"},
      {"", "/srv", "/srv"},
  };
  for (const auto& c : cases) {
    char out[VELK_PATH_MAX];
    EXPECT_EQ(velk_realpath_local(c.path, c.base, out, sizeof out), out) << c.path << " | " << c.base;
    EXPECT_STREQ(out, c.out) << c.path << " | " << c.base;
  }
}

TEST(RealpathLocal, CutsToSizeAndFails) {
  char small[4];
  EXPECT_EQ(velk_realpath_local("/abcdef", "/", small, sizeof small), small);
  // Four bytes hold three characters and the terminator. A cut still counts as success, so the
  // return value does not reveal it.
  EXPECT_STREQ(small, "/ab");
  // With size 0 not even a terminator fits, hence the failure.
  EXPECT_EQ(velk_realpath_local("/a", "/", small, 0), nullptr);

  std::vector<char> out(VELK_PATH_MAX);
  const std::string huge = "/" + std::string(5000, 'a');
  // An absolute path that cannot be normalised is taken as given, cut.
  ASSERT_EQ(velk_realpath_local(huge.c_str(), "/", out.data(), out.size()), out.data());
  EXPECT_EQ(std::string(out.data()), huge.substr(0, 4095));
  // A base that cannot be normalised fails.
  EXPECT_EQ(velk_realpath_local("x", huge.c_str(), out.data(), out.size()), nullptr);
  EXPECT_STREQ(out.data(), "");
  // The joined text is kept within 4095 characters before it is normalised.
  const std::string base = "/" + std::string(4000, 'b');
  const std::string rel(200, 'c');
  ASSERT_NE(velk_realpath_local(rel.c_str(), base.c_str(), out.data(), out.size()), nullptr);
  // The base takes 4001 characters and the joining slash one, so 93 of the 200 letters survive.
  EXPECT_EQ(std::string(out.data()), base + "/" + std::string(4095 - 4001 - 1, 'c'));
}

// Expected paths are built from the directory's canonical name, because the resolver returns
// canonical paths; comparisons would fail wherever the temporary directory itself lies behind a
// link.
class TranslateRealPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char canon[PATH_MAX];
    ASSERT_NE(realpath(tmp_.path().c_str(), canon), nullptr);
    dir_ = canon;
  }
  const velk_test::TempDir tmp_{"velk-util"};
  std::string dir_;  // tmp_ with every link resolved
};

TEST_F(TranslateRealPath, FollowsLinksToTheTarget) {
  std::filesystem::create_directory(dir_ + "/real");
  { FILE* f = std::fopen((dir_ + "/real/target.php").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  std::filesystem::create_symlink(dir_ + "/real/target.php", dir_ + "/link.php");

  char out[VELK_PATH_MAX];
  EXPECT_EQ(velk_translate_to_real_path("link.php", dir_.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), dir_ + "/real/target.php");
  // The absolute path is normalised before links are followed, and the base "/nowhere" plays no
  // part.
  EXPECT_EQ(velk_translate_to_real_path((dir_ + "//real/../link.php").c_str(), "/nowhere", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), dir_ + "/real/target.php");
  // The canonical path is cut to the caller's size.
  char small[8];
  EXPECT_EQ(velk_translate_to_real_path("link.php", dir_.c_str(), small, sizeof small), 0);
  // Seven characters remain because the eighth byte holds the terminator.
  EXPECT_EQ(std::string(small), (dir_ + "/real/target.php").substr(0, 7));
}

TEST_F(TranslateRealPath, MissingFileKeepsTheNormalisedPath) {
  char out[VELK_PATH_MAX];
  // Status 1 still delivers a usable path: "sub" does not exist, yet "sub/.." is removed as text.
  EXPECT_EQ(velk_translate_to_real_path("sub/../missing.php", (dir_ + "/").c_str(), out, sizeof out), 1);
  EXPECT_EQ(std::string(out), dir_ + "/missing.php");

  const std::string huge_base = "/" + std::string(5000, 'a');
  // The same status 1 also covers a base too long to normalise, so only the empty text tells the
  // two outcomes apart.
  EXPECT_EQ(velk_translate_to_real_path("x", huge_base.c_str(), out, sizeof out), 1);
  EXPECT_STREQ(out, "");
}

}  // namespace
