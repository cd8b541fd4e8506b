// Target detection over a real directory tree, the exclude list over the
// parameter slots, and the read-only-open question.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "context/exclude.h"
#include "detection/detection.h"
#include "include/velk/containers.h"
#include "rulewriter/config_writer.h"
#include "tests/detection/test_support.h"

namespace fs = std::filesystem;
using velk_test::set_params;
using velk_test::set_script;
using velk_test::TempDir;

namespace {

// A heap reverse-ordered set of target names.
class TargetSet {
 public:
  // The set is initialised for exactly as many names as are given, and each is inserted with its
  // own length. The destructor releases what was allocated here.
  explicit TargetSet(std::initializer_list<std::string> names) {
    velk_initialize_rev_ordered_set(&set_, static_cast<uint32_t>(names.size()), nullptr);
    for (const std::string& n : names) velk_rev_ordered_set_insert(&set_, n.c_str(), n.size());
  }
  ~TargetSet() { velk_deallocated_rev_ordered_set(&set_); }
  // The pointer refers to the member, so it is valid only while this object lives.
  const velk_rev_ordered_set* get() const { return &set_; }

 private:
  velk_rev_ordered_set set_{};
};

// The script sits one level down in app/, so "../conf.php" leads to a file that exists and
// "index.php" to the script itself. Script name and slots are engine state, set for each test and
// cleared after it.
class Targets : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write("app/index.php", "<?php");
    tmp_.write("conf.php", "<?php");
    tmp_.write("secret/x.txt", "s");
    // The link's own name ends with none of the targets used, so a hit on link.php proves that the
    // link was followed.
    fs::create_symlink(tmp_ / "conf.php", tmp_ / "app/link.php");
    script_ = tmp_ / "app/index.php";
    set_script(script_.c_str());
  }
  void TearDown() override {
    set_script(nullptr);
    velk_free_func_params_new();
  }
  TempDir tmp_;
  std::string script_;
};

// A path hits if it, or the directory holding it, ends with a target: secret/x.txt hits through
// its directory, conf.php through the path itself. Paths that do not resolve get the same two
// tests on their text as given.
TEST_F(Targets, PathAndDirectoryEndings) {
  TargetSet targets{"conf.php", "secret", "xconf"};
  struct {
    std::string path;
    int target;
  } rows[] = {
      {"../conf.php", 1},                 // real path ends with conf.php
      {"link.php", 1},                    // a link resolves to its target
      {tmp_ / "secret/x.txt", 1},         // the directory that holds it
      {"../secret/missing.txt", 1},       // unresolved: as given, its directory ends with secret
      {"../other/missing.txt", 0},
      {"../secret", 1},
      {"nothing/xconf", 1},               // missing files are looked up as given
      {"index.php", 0},
      {"", 0},
      {std::string(10000, 'a') + "conf.php", 1},  // as given, whole
  };
  for (const auto& row : rows)
    EXPECT_EQ(velk_target_detection_by_map_reverse(row.path.c_str(), targets.get()), row.target)
        << row.path.substr(0, 60);
  EXPECT_EQ(velk_target_detection_by_map_reverse(nullptr, targets.get()), 0);
  EXPECT_EQ(velk_target_detection_by_map_reverse("conf.php", nullptr), 0);
}

// The target "/etc" has a leading slash that the parameter "etc/hostname" lacks, so the hit can
// only come from the resolved path /etc/hostname. That file has to exist on the machine running
// the test, since unresolved paths are looked up as given.
TEST_F(Targets, NoScriptResolvesAgainstTheRoot) {
  TargetSet targets{"/etc"};
  set_script(nullptr);
  // "passwd" would resolve against the root directory to /passwd: not under /etc.
  EXPECT_EQ(velk_target_detection_by_map_reverse("etc/hostname", targets.get()), 1)
      << "relative to /, the directory is /etc";
  EXPECT_EQ(velk_target_detection_by_map_reverse("hostname", targets.get()), 0);
}

TEST_F(Targets, LongPathsAndScriptNames) {
  // Script names are kept up to 4095 characters; paths of any length are
  // looked up as given when they do not resolve. Nothing is written past a
  // buffer (the sanitizers watch).
  TargetSet targets{"conf.php"};
  // The longest script name that is kept, the first one beyond it, and one far beyond.
  for (size_t len : {4095u, 4096u, 10000u}) {
    const std::string script = "/" + std::string(len - 1, 's');
    set_script(script.c_str());
    EXPECT_EQ(velk_target_detection_by_map_reverse("x/conf.php", targets.get()), 1) << len;
    EXPECT_EQ(velk_target_detection_by_map_reverse("x/other.php", targets.get()), 0) << len;
    // One slash, len - 9 letters and the 8 characters of conf.php add up to len, for example 1 +
    // 4086 + 8 = 4095; the assertion guards this sum.
    const std::string long_path = "/" + std::string(len - 9, 'p') + "conf.php";
    ASSERT_EQ(long_path.size(), len);
    EXPECT_EQ(velk_target_detection_by_map_reverse(long_path.c_str(), targets.get()), 1) << len;
    // Ends in a slash and is len characters long, so with the "x" added the path is one longer and
    // only its directory part ends with conf.php.
    const std::string long_dir = "/" + std::string(len - 10, 'p') + "conf.php/";
    EXPECT_EQ(velk_target_detection_by_map_reverse((long_dir + "x").c_str(), targets.get()), 1) << len;
  }
}

TEST_F(Targets, ExcludeList) {
  const velk_test::OptsOverride opts(tmp_.path());
  // The pattern needs a slash somewhere before "/secret/". "/srv/secret/z" has one, "no/secret/y"
  // does not, and "../secret/x.txt" gains one only by being resolved.
  velk::rw::write_exclude_list_file(tmp_ / velk_exclude_list_file, "/.*/secret/");
  velk_exclude_list_mtime = 0;
  velk_load_exclude_list(nullptr);
  ASSERT_NE(velk_exclude_list, nullptr);

  set_params({"../secret/x.txt"});
  EXPECT_EQ(velk_check_exclude_list(), 1) << "resolved against the script's directory";
  set_params({"x", "", "no/secret/y"});
  EXPECT_EQ(velk_check_exclude_list(), 0) << "a relative unresolved path does not start with /";
  set_params({"/var/secret/nothing"});
  EXPECT_EQ(velk_check_exclude_list(), 1) << "unresolved: matched as given";
  set_params({"plain", "/srv/secret/z"});
  EXPECT_EQ(velk_check_exclude_list(), 1) << "any slot";
  set_params({});
  EXPECT_EQ(velk_check_exclude_list(), 0);

  // Stale slots beyond the count are not read; recorded length 0 is skipped.
  set_params({"/srv/secret/z"});
  // The same text is added again with length 0. Whatever bytes a slot may still hold, the recorded
  // length decides whether it is looked at.
  velk_free_func_params_new();
  velk_add_func_param_new("/srv/secret/z", 0);
  EXPECT_EQ(velk_check_exclude_list(), 0);

  set_params({"/srv/secret/z"});
  // The switch leaves the loaded pattern in place: turning it back on brings the hit back without
  // another load. It has to end at 1 so that later tests find the list active.
  velk_set_exclude_list_opt(0);
  EXPECT_EQ(velk_check_exclude_list(), 0) << "switched off";
  velk_set_exclude_list_opt(1);
  EXPECT_EQ(velk_check_exclude_list(), 1);

  // The matching parameter is still set, so the 0 comes from the freed pattern alone.
  velk_free_exclude_list();
  velk_exclude_list_mtime = 0;
  EXPECT_EQ(velk_check_exclude_list(), 0) << "no pattern loaded";
}

// Three things must hold together: recognizer 4, a chain id from 80000 to 119999 with both ends
// included, and a function that only reads. file_get_contents needs no parameters for that; fopen
// is judged by the mode in slot 1, so fopen with a single parameter gives 0 even if that is "r".
TEST(OpenRead, Table) {
  // "R" and "rt" count as reading here, and the name must be exactly fopen: fopen64 gives 0.
  struct {
    const char* function;
    std::vector<std::string> args;
    int recognizer, chain_id, expected;
  } rows[] = {
      {"file_get_contents", {}, 4, 80000, 1},
      {"file_get_contents", {}, 4, 119999, 1},
      {"file_get_contents", {}, 4, 79999, 0},
      {"file_get_contents", {}, 4, 120000, 0},
      {"file_get_contents", {}, 2, 90000, 0},
      {"file_get_contents", {}, 5, 90000, 0},
      {"fopen", {"f", "r"}, 4, 90000, 1},
      {"fopen", {"f", "R"}, 4, 90000, 1},
      {"fopen", {"f", "rb"}, 4, 90000, 1},
      {"fopen", {"f", "rt"}, 4, 90000, 1},
      {"fopen", {"f", "r+"}, 4, 90000, 0},
      {"fopen", {"f", "rb+"}, 4, 90000, 0},
      {"fopen", {"f", "w"}, 4, 90000, 0},
      {"fopen", {"f", "a"}, 4, 90000, 0},
      {"fopen", {"f", ""}, 4, 90000, 0},
      {"fopen", {"r"}, 4, 90000, 0},
      {"fopen64", {"f", "r"}, 4, 90000, 0},
      {"readfile", {"f", "r"}, 4, 90000, 0},
  };
  for (const auto& row : rows) {
    // Clears the row before, whose mode in slot 1 could otherwise answer for a row that passes
    // fewer parameters.
    velk_free_func_params_new();
    for (const std::string& a : row.args) velk_add_func_param_new(a.c_str(), a.size());
    EXPECT_EQ(velk_check_open_read(row.function, nullptr, row.recognizer, row.chain_id), row.expected)
        << row.function << " " << (row.args.size() > 1 ? row.args[1] : "") << " " << row.recognizer
        << " " << row.chain_id;
  }
  EXPECT_EQ(velk_check_open_read(nullptr, nullptr, 4, 90000), 0);
  velk_free_func_params_new();
}

}  // namespace
