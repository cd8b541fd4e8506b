// Debug log writer (exact bytes per mode) and the per-thread RCE-logger mode.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "context/log.h"
#include "tests/support/temp_dir.h"

namespace {

// Each test writes into a temporary directory of its own. The writer appends the process id to the
// base name, so file() has to form the name in the same way.
class DebugLog : public ::testing::Test {
 protected:
  void SetUp() override { base_ = dir_ + "/engine.log"; }

  std::string file() const { return base_ + "." + std::to_string(getpid()); }
  std::string contents() const { return read(file()); }
  // A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
  // comparison. Binary mode keeps the bytes as written.
  static std::string read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The writer with a fixed time stamp.
  static void write_at(const std::string& base, int mode, long sec, long usec, const char* fmt, ...) {
    struct timeval tv;
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    va_list ap;
    va_start(ap, fmt);
    velk_vwrite_debug_log_at(base.c_str(), mode, &tv, fmt, ap);
    va_end(ap);
  }

  // The order of these members matters: they are initialized as declared, and dir_ calls
  // tmp_.path().
  const velk_test::TempDir tmp_{"velk-log"};
  const std::string dir_ = tmp_.path();
  std::string base_;
};

// Mode 1 writes stamp and line end, 2 the stamp alone, 3 the line end alone and 0 neither. The
// modes are not bit flags: 7 and -1 act like 3.
TEST_F(DebugLog, ExactBytesPerMode) {
  const struct {
    int mode;
    const char* want;
  } cases[] = {
      {0, "x=5"},
      {1, "[1700000000.7] x=5\n"},
      {2, "[1700000000.7] x=5"},
      {3, "x=5\n"},
      {7, "x=5\n"},
      {-1, "x=5\n"},
  };
  for (const auto& c : cases) {
    // The writer appends, so the previous case's bytes would otherwise precede this one's.
    std::filesystem::remove(file());
    write_at(base_, c.mode, 1700000000, 7999, "x=%d", 5);
    EXPECT_EQ(contents(), c.want) << "mode " << c.mode;
  }
}

// The part after the dot is a plain count of whole milliseconds, cut and not rounded: 70000 / 1000
// gives "5.70", meaning 5 s and 70 ms, not 5.7 s.
TEST_F(DebugLog, MillisecondsWithoutLeadingZeros) {
  const struct {
    long usec;
    const char* want;
  } cases[] = {{0, "[5.0] t\n"}, {999, "[5.0] t\n"}, {1000, "[5.1] t\n"}, {70000, "[5.70] t\n"}, {999999, "[5.999] t\n"}};
  for (const auto& c : cases) {
    std::filesystem::remove(file());
    write_at(base_, 1, 5, c.usec, "t");
    EXPECT_EQ(contents(), c.want) << c.usec;
  }
}

TEST_F(DebugLog, LineAssembledFromPiecesWithWallClock) {
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  EXPECT_EQ(velk_write_debug_log(base_.c_str(), 2, "%s(", "exec"), 0);
  EXPECT_EQ(velk_write_debug_log(base_.c_str(), 0, "'%s'", "ls"), 0);
  EXPECT_EQ(velk_write_debug_log(base_.c_str(), 0, ", %d)", 2), 0);
  const char* empty_format = "";  // the line end alone, as callers close a line
  EXPECT_EQ(velk_write_debug_log(base_.c_str(), 3, empty_format), 0);
  EXPECT_EQ(velk_write_debug_log(base_.c_str(), 1, "next %s", "line"), 0);
  gettimeofday(&after, nullptr);

  const std::string got = contents();
  std::smatch m;
  // The alternatives 0 or [1-9]\d{0,2} reject a millisecond count with leading zeros.
  const std::regex line(R"(\[(\d+)\.(0|[1-9]\d{0,2})\] exec\('ls', 2\)\n\[(\d+)\.(0|[1-9]\d{0,2})\] next line\n)");
  ASSERT_TRUE(std::regex_match(got, m, line)) << got;
  const long long stamp = std::stoll(m[1]) * 1000 + std::stoll(m[2]);
  // The bounds are cut to whole milliseconds like the stamp; with its microseconds kept, before
  // could exceed a stamp taken in the same millisecond.
  EXPECT_GE(stamp, static_cast<long long>(before.tv_sec) * 1000 + before.tv_usec / 1000);
  EXPECT_LE(stamp, static_cast<long long>(after.tv_sec) * 1000 + after.tv_usec / 1000);
}

TEST_F(DebugLog, MissingDirectoryIsSilentNoOp) {
  const std::string base = dir_ + "/no/such/dir/engine.log";
  EXPECT_EQ(velk_write_debug_log(base.c_str(), 1, "x=%d", 5), 0);
  // Tests the topmost missing level, so that not even part of the path may have been created.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/no"));
  EXPECT_EQ(velk_write_debug_log(nullptr, 1, "x"), 0);
}

TEST_F(DebugLog, LongTextIsCut) {
  const std::string big(20000, 'a');
  velk_write_debug_log(base_.c_str(), 3, "%s", big.c_str());
  // The text is cut to 15999 bytes before the line end is added, so a cut line still ends
  // properly.
  EXPECT_EQ(contents(), std::string(15999, 'a') + "\n");
}

// A base whose "<base>.<pid>" exceeds 4095 characters: the name is cut to its
// first 4095, here the base itself, so the pid suffix is lost.
TEST_F(DebugLog, LongNameIsCut) {
  // The length is built up from directories of 200 characters because file systems limit the
  // length of a single name.
  std::string d = dir_;
  while (d.size() < 3800) {
    d += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  }
  // The extra 1 is the slash, which brings the base to exactly 4095 characters.
  const std::string base = d + "/" + std::string(4095 - d.size() - 1, 'f');
  ASSERT_EQ(base.size(), 4095u);
  velk_write_debug_log(base.c_str(), 3, "cut");
  EXPECT_EQ(read(base), "cut\n");
}

TEST(RceLoggerMode, PerThreadFlag) {
  velk_reset_logger_rce();
  EXPECT_EQ(velk_is_rce_logger_log_mode(), 0);
  velk_set_logger_rce();
  EXPECT_EQ(velk_is_rce_logger_log_mode(), 1);

  int seen_in_thread = -1, after_set_in_thread = -1;
  // The thread only records what it sees; the values are compared after join(), when it can no
  // longer write them.
  std::thread t([&] {
    seen_in_thread = velk_is_rce_logger_log_mode();
    velk_set_logger_rce();
    after_set_in_thread = velk_is_rce_logger_log_mode();
    velk_reset_logger_rce();
  });
  t.join();
  EXPECT_EQ(seen_in_thread, 0);
  EXPECT_EQ(after_set_in_thread, 1);
  EXPECT_EQ(velk_is_rce_logger_log_mode(), 1);  // the thread's reset stayed there

  // "On" means exactly 1.
  velk_rce_logger_mode = 2;
  // The getter tests for 1, not for nonzero, so 2 reads as off.
  EXPECT_EQ(velk_is_rce_logger_log_mode(), 0);
  velk_reset_logger_rce();
  EXPECT_EQ(velk_is_rce_logger_log_mode(), 0);
}

}  // namespace
