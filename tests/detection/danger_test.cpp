// Danger marks on a real directory tree: marks named by the digest of a
// path, relative resolution against the reference's directory, one level of
// symbolic link, and the configured mark directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "detection/detection.h"
#include "tests/detection/test_support.h"

namespace fs = std::filesystem;
using velk_test::TempDir;

namespace {

std::string digest_text(const std::string& s) {
  char out[65] = {};
  velk_make_sha256_ex(s.data(), s.size(), out);
  return out;
}

TEST(DangerDigest, Sha256TextAndHex) {
  // Known SHA-256 of "abc"; exactly 64 characters are written.
  char out[66];
  std::memset(out, '#', sizeof out);
  velk_make_sha256_ex("abc", 3, out);
  EXPECT_EQ(std::string(out, 64), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(out[64], '#') << "no terminator";

  struct {
    uint64_t value;
    const char* text;
    int digits;
  } rows[] = {{0, "", 0}, {1, "1", 1}, {15, "f", 1}, {16, "10", 2}, {255, "ff", 2},
              {4096, "1000", 4}, {0xdeadbeefull, "deadbeef", 8}, {UINT64_MAX, "ffffffffffffffff", 16}};
  for (const auto& row : rows) {
    char buf[17];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(velk_hex(row.value, buf), row.digits) << row.value;
    EXPECT_STREQ(buf, row.text) << row.value;
  }
}

class DangerMarks : public ::testing::Test {
 protected:
  void SetUp() override {
    marks_ = tmp_ / "marks";
    site_ = tmp_ / "site";
    fs::create_directories(marks_);
    fs::create_directories(site_ + "/x");
    tmp_.write("site/a.php", "<?php");
    velk_set_malware_directory_config(marks_.c_str());
    ASSERT_GE(velk_malware_dir_fd, 0);
  }
  void TearDown() override { velk_set_malware_directory_config(nullptr); }

  // A plain-file mark for the absolute path p.
  void mark(const std::string& p) { tmp_.write("marks/" + digest_text(p), ""); }

  int check(const std::string& path, const std::string& ref) {
    return velk_check_if_file_marked_as_danger(path.c_str(), ref.c_str(), velk_malware_dir_fd);
  }

  TempDir tmp_;
  std::string marks_, site_;
};

TEST_F(DangerMarks, TextualResolution) {
  mark(site_ + "/a.php");
  const std::string index = site_ + "/index.php";
  struct {
    std::string path, ref;
    int marked;
  } rows[] = {
      {"a.php", index, 1},
      {site_ + "/x/../a.php", "/anything/else.php", 1},
      {site_ + "//a.php", "", 1},
      {"./x/../a.php", index, 1},
      {"../a.php", site_ + "/x/y.php", 1},
      {site_ + "//a.php/.", "", 0},  // a trailing "/." is kept by the normalisation
      {"b.php", index, 0},
      {"a.php", "/other/index.php", 0},
      {"a.php", "index.php", 0},  // base "." keeps the path relative
      {"", index, 0},
  };
  for (const auto& row : rows) EXPECT_EQ(check(row.path, row.ref), row.marked) << row.path << " in " << row.ref;
  EXPECT_EQ(velk_check_if_file_marked_as_danger("a.php", nullptr, velk_malware_dir_fd), 0);
  EXPECT_EQ(velk_check_if_file_marked_as_danger(nullptr, index.c_str(), velk_malware_dir_fd), 0);
}

TEST_F(DangerMarks, OneLevelOfSymbolicLink) {
  mark(site_ + "/a.php");
  fs::create_symlink("a.php", site_ + "/l.php");                     // relative target
  fs::create_symlink(site_ + "/a.php", site_ + "/abs.php");          // absolute, normalised
  fs::create_symlink(site_ + "/./a.php", site_ + "/dot.php");        // absolute, hashed as read
  fs::create_symlink("l.php", site_ + "/l2.php");                    // link to a link
  fs::create_symlink("../a.php", site_ + "/x/up.php");               // relative to the link's dir
  fs::create_symlink("loop2", site_ + "/loop1");
  fs::create_symlink("loop1", site_ + "/loop2");
    const std::string ref = site_ + "/index.php";
  EXPECT_EQ(check("l.php", ref), 1);
  EXPECT_EQ(check("abs.php", ref), 1);
  EXPECT_EQ(check("dot.php", ref), 0);
  EXPECT_EQ(check("l2.php", ref), 0) << "only the first target is judged";
  EXPECT_EQ(check("x/up.php", ref), 1);
  EXPECT_EQ(check("loop1", ref), 0);
  // The link itself may carry the mark too.
  mark(site_ + "/l2.php");
  EXPECT_EQ(check("l2.php", ref), 1);
}

TEST_F(DangerMarks, AnyKindOfEntryIsAMark) {
  const std::string dir_marked = site_ + "/d.php", link_marked = site_ + "/k.php",
                    dangling = site_ + "/dangling.php";
  fs::create_directory(marks_ + "/" + digest_text(dir_marked));
  fs::create_symlink(site_ + "/a.php", marks_ + "/" + digest_text(link_marked));
  fs::create_symlink(tmp_ / "nowhere", marks_ + "/" + digest_text(dangling));
  EXPECT_EQ(check(dir_marked, ""), 1);
  EXPECT_EQ(check(link_marked, ""), 1);
  EXPECT_EQ(check(dangling, ""), 0) << "a dangling link in the mark directory does not count";
}

TEST_F(DangerMarks, ConfigurationSwitchesTheChecksOff) {
  mark(site_ + "/a.php");
  const std::string path = site_ + "/a.php";
  ASSERT_EQ(check(path, ""), 1);
  EXPECT_EQ(velk_malware_dir_path, marks_.c_str()) << "the host's pointer is kept";

  velk_set_malware_directory_config("");
  EXPECT_EQ(velk_malware_dir_fd, -1);
  EXPECT_EQ(check(path, ""), 0);

  velk_set_malware_directory_config(marks_.c_str());
  const int fd = velk_malware_dir_fd;
  ASSERT_GE(fd, 0);
  // Reconfiguring closes the old descriptor; a directory that cannot be
  // opened turns the checks off.
  const std::string missing = tmp_ / "missing";
  velk_set_malware_directory_config(missing.c_str());
  EXPECT_EQ(velk_malware_dir_fd, -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "old descriptor closed";
  const std::string file = site_ + "/a.php";
  velk_set_malware_directory_config(file.c_str());
  EXPECT_EQ(velk_malware_dir_fd, -1) << "not a directory";
  EXPECT_EQ(velk_check_if_file_marked_as_danger(path.c_str(), "", -1), 0);
}

TEST_F(DangerMarks, LongPathsAndReferences) {
  // The longest path a buffer holds is looked up; longer ones cannot name a
  // file and are never marked, and nothing is written past a buffer.
  std::string p4095 = site_ + "/";
  p4095 += std::string(4095 - p4095.size(), 'a');
  ASSERT_EQ(p4095.size(), 4095u);
  mark(p4095);
  EXPECT_EQ(check(p4095, ""), 1);
  const std::string p4096 = p4095 + "b", p10000 = p4095 + std::string(10000 - 4095, 'b');
  EXPECT_EQ(check(p4096, ""), 0);
  EXPECT_EQ(check(p10000, ""), 0);

  // A reference is cut at 4095 characters before its directory is taken.
  mark(site_ + "/a.php");
  for (size_t len : {4095u, 4096u, 10000u}) {
    std::string ref = site_ + "/" + std::string(len - site_.size() - 1, 'r');
    ASSERT_EQ(ref.size(), len);
    EXPECT_EQ(check("a.php", ref), 1) << len;
  }
  // A long directory that still fits resolves normally.
  std::string deep = site_ + "/" + std::string(4000 - site_.size(), 'd');
  EXPECT_EQ(check("../a.php", deep + "/i.php"), 1);
  // A relative name whose join with the base does not fit is not found.
  EXPECT_EQ(check(std::string(10000, 'c'), site_ + "/index.php"), 0);
}

}  // namespace
