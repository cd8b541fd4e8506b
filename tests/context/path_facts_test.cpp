// The per-request path facts: the bounded text table, the request's
// canonical paths (links, "..", relative paths, missing files) and what the
// host may note.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "context/path_facts.h"
#include "include/velk/flow.h"
#include "include/velk/util.h"
#include "tests/support/temp_dir.h"

namespace {

std::string value_of(const velk::text_table& t, const std::string& key) {
  size_t n = 0;
  const char* v = t.find(key.data(), key.size(), &n);
  return v == nullptr ? "<none>" : std::string(v, n);
}

TEST(TextTable, FindsWhatWasAddedUntilCleared) {
  auto t = std::make_unique<velk::text_table>();
  EXPECT_EQ(value_of(*t, "/a"), "<none>");
  ASSERT_TRUE(t->add("/a", 2, "1", 1));
  ASSERT_TRUE(t->add("/ab", 3, "/real/ab", 8));
  EXPECT_EQ(value_of(*t, "/a"), "1");
  EXPECT_EQ(value_of(*t, "/ab"), "/real/ab");
  EXPECT_EQ(value_of(*t, "/abc"), "<none>");
  t->clear();
  EXPECT_EQ(value_of(*t, "/a"), "<none>");
  ASSERT_TRUE(t->add("/a", 2, "0", 1));
  EXPECT_EQ(value_of(*t, "/a"), "0");
}

TEST(TextTable, RefusesWhatDoesNotFitAndStaysCorrectWhenFull) {
  auto t = std::make_unique<velk::text_table>();
  const std::string long_key(velk::text_table::kMaxEntry, 'x');
  EXPECT_FALSE(t->add(long_key.data(), long_key.size(), "1", 1));
  EXPECT_EQ(value_of(*t, long_key), "<none>");
  int added = 0;
  for (int i = 0; i < 100000 && !t->full(); ++i) {
    const std::string k = "/file/" + std::to_string(i);
    if (t->add(k.data(), k.size(), k.data(), k.size())) ++added;
  }
  EXPECT_TRUE(t->full());
  EXPECT_FALSE(t->add("/new", 4, "1", 1));
  // Whatever was taken is found with its own value, nothing else.
  int found = 0;
  for (int i = 0; i < 100000; ++i) {
    const std::string k = "/file/" + std::to_string(i);
    const std::string v = value_of(*t, k);
    if (v == "<none>") continue;
    ASSERT_EQ(v, k);
    ++found;
  }
  EXPECT_EQ(found, added);
}

class RequestPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    std::filesystem::create_directories(root_ + "/app/lib");
    std::filesystem::create_directories(root_ + "/uploads");
    velk_test::write_file(root_ + "/app/lib/a.php", "");
    velk_test::write_file(root_ + "/uploads/shell.php", "");
    std::filesystem::create_directory_symlink(root_ + "/uploads", root_ + "/app/up");
    std::filesystem::create_symlink(root_ + "/uploads/shell.php", root_ + "/app/lib/b.php");
    velk_queue_buffer_init(0);
  }
  void TearDown() override { velk_queue_buffer_init(0); }

  // The cached answer next to the system's own.
  void expect_same(const std::string& path, const std::string& base) {
    char cached[VELK_PATH_MAX], direct[VELK_PATH_MAX];
    const int rc = velk_real_path_for_request(path.c_str(), base.c_str(), cached, sizeof cached);
    const int rc_direct = velk_translate_to_real_path(path.c_str(), base.c_str(), direct, sizeof direct);
    EXPECT_EQ(rc, rc_direct) << path;
    EXPECT_STREQ(cached, direct) << path;
    // Asked again within the request: the same.
    const int again = velk_real_path_for_request(path.c_str(), base.c_str(), cached, sizeof cached);
    EXPECT_EQ(again, rc_direct) << path;
    EXPECT_STREQ(cached, direct) << path;
  }

  velk_test::TempDir dir_{"velk-path-facts"};
  std::string root_;
};

TEST_F(RequestPaths, AnswersAsTheSystemDoes) {
  const std::string app = root_ + "/app";
  for (const std::string& p : {root_ + "/app/lib/a.php", std::string("lib/a.php"), std::string("./lib//a.php"),
                               std::string("up/shell.php"), root_ + "/app/up/shell.php", std::string("lib/b.php"),
                               std::string("lib/../up/shell.php"), std::string("../uploads/shell.php"),
                               std::string("lib/missing.php"), root_ + "/app/lib/a.php/", std::string("")})
    expect_same(p, app);
  // The same relative text against another base is another path.
  expect_same("shell.php", root_ + "/uploads");
  expect_same("shell.php", app);
}

// Write, then include: a file the request creates after its path was asked
// about is seen by the next check of the same request.
TEST_F(RequestPaths, AFileCreatedWithinTheRequestIsSeen) {
  const std::string later = root_ + "/app/lib/later.php";
  char out[VELK_PATH_MAX];
  EXPECT_EQ(velk_real_path_for_request("lib/later.php", (root_ + "/app").c_str(), out, sizeof out), 1);
  velk_test::write_file(later, "");
  ASSERT_EQ(velk_real_path_for_request("lib/later.php", (root_ + "/app").c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), std::filesystem::canonical(later).string());
}

TEST_F(RequestPaths, ALinkChangedBetweenRequestsIsSeenByTheNext) {
  const std::string link = root_ + "/app/lib/c.php";
  std::filesystem::create_symlink(root_ + "/app/lib/a.php", link);
  char out[VELK_PATH_MAX];
  ASSERT_EQ(velk_real_path_for_request(link.c_str(), "/", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), std::filesystem::canonical(root_ + "/app/lib/a.php").string());
  std::filesystem::remove(link);
  std::filesystem::create_symlink(root_ + "/uploads/shell.php", link);
  velk_queue_buffer_init(0);  // a new request
  ASSERT_EQ(velk_real_path_for_request(link.c_str(), "/", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), std::filesystem::canonical(root_ + "/uploads/shell.php").string());
}

TEST_F(RequestPaths, TakesTheHostsAnswerOnlyForCleanAbsolutePaths) {
  char out[VELK_PATH_MAX];
  // A noted answer is used as it is: the system is not asked.
  const std::string noted = root_ + "/app/lib/noted.php";
  EXPECT_EQ(velk_note_real_path(noted.c_str(), "/srv/elsewhere/noted.php"), 1);
  ASSERT_EQ(velk_real_path_for_request(noted.c_str(), "/", out, sizeof out), 0);
  EXPECT_STREQ(out, "/srv/elsewhere/noted.php");
  // The host's newer answer replaces it (a link changed within the request).
  EXPECT_EQ(velk_note_real_path(noted.c_str(), "/other.php"), 1);
  ASSERT_EQ(velk_real_path_for_request(noted.c_str(), "/", out, sizeof out), 0);
  EXPECT_STREQ(out, "/other.php");
  // Texts whose canonical form depends on more than links are refused,
  // and so are relative real paths.
  for (const char* p : {"lib/a.php", "/a/../b.php", "/a/./b.php", "/a//b.php", "/a/b/", "/a/b/..", "/a/.",
                        "", "/x.php"}) {
    const char* real = std::string(p) == "/x.php" ? "relative/x.php" : "/r.php";
    EXPECT_EQ(velk_note_real_path(p, real), 0) << p;
  }
  EXPECT_EQ(velk_note_real_path(nullptr, "/r.php"), 0);
  // Names that only look like dot components are clean.
  EXPECT_EQ(velk_note_real_path("/a/.hidden/..b/b..", "/r.php"), 1);
  // A new request forgets what was noted.
  velk_queue_buffer_init(0);
  EXPECT_EQ(velk_real_path_for_request(noted.c_str(), "/", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), noted);
}

}  // namespace
