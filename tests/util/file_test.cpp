// The one opener of the engine's readers: only regular files, never waiting.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tests/support/non_regular.h"
#include "tests/support/temp_dir.h"
#include "util/file.h"

namespace {

using velk_test::NotAFile;

TEST(OpenRegular, TakesARegularFileBlockingAndCloseOnExec) {
  velk_test::TempDir dir("velk-file");
  dir.write("f", "abc");
  velk::unique_fd fd(velk_open_regular((dir / "f").c_str()));
  ASSERT_TRUE(fd.ok());
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  char buf[4] = {};
  EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 3);

  const velk::unique_file f{velk_fopen_regular((dir / "f").c_str())};
  ASSERT_NE(f.get(), nullptr);
  EXPECT_EQ(std::fgetc(f.get()), 'a');
}

// A FIFO without a writer would hold a blocking open forever; every kind
// reads as a missing file, with no descriptor left open.
TEST(OpenRegular, RefusesWhatIsNotARegularFileAsMissing) {
  velk_test::TempDir dir("velk-file");
  for (NotAFile kind : velk_test::kNotAFile) {
    SCOPED_TRACE(velk_test::not_a_file_name(kind));
    const std::string path = dir / velk_test::not_a_file_name(kind);
    velk_test::make_not_a_file(kind, path);
    errno = 0;
    EXPECT_EQ(velk_open_regular(path.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(velk_fopen_regular(path.c_str()), nullptr);
  }
  EXPECT_EQ(velk_open_regular((dir / "missing").c_str()), -1);
  EXPECT_EQ(velk_open_regular(nullptr), -1);
  // The next descriptor is the lowest free one: nothing above was leaked.
  const int probe = ::dup(0);
  velk_open_regular((dir / "fifo").c_str());
  const int next = ::dup(0);
  EXPECT_EQ(next, probe + 1);
  ::close(probe);
  ::close(next);
}

}  // namespace
