// The installer protocol: a restore of a ".rules" file waits for the shared
// lock on ".velk-lock" while another process holds it exclusively, and a
// lock that cannot be had fails the load.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/loader/loader_support.h"

namespace {

using velk_test::kBaseRules;
using velk_test::kLockFile;
using velk_test::loaded_signature;
using velk_test::LoaderOptsDir;
using velk_test::write_file;
using velk_test::write_rules;

// True when /proc/locks shows a waiting (blocked) request of pid.
bool waiting_for_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string id, arrow, kind, advisory, mode;
    pid_t who = 0;
    if (in >> id >> arrow >> kind >> advisory >> mode >> who && arrow == "->" && who == pid) return true;
  }
  return false;
}

// Waits (up to 10 s) until pid blocks on a record lock.
bool wait_until_waiting(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (waiting_for_lock(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool lock_exclusive(int fd, bool wait) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl) == 0;
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) _exit(3);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The installer's side, in the child: take the lock exclusively, tell the
// parent, wait until the parent's load waits for it, then rewrite ".rules"
// in place in two halves with a pause between them, and only then let go.
[[noreturn]] void installer(const std::string& lock_path, const std::string& rules_path,
                            const std::string& new_bytes, int ready_fd) {
  const int lock = open(lock_path.c_str(), O_RDWR);
  if (lock < 0 || !lock_exclusive(lock, false)) _exit(1);
  const char ok = 1;
  if (write(ready_fd, &ok, 1) != 1) _exit(1);
  if (!wait_until_waiting(getppid())) _exit(2);
  const int out = open(rules_path.c_str(), O_WRONLY | O_TRUNC);
  if (out < 0) _exit(3);
  const size_t half = new_bytes.size() / 2;
  write_all(out, new_bytes.data(), half);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  write_all(out, new_bytes.data() + half, new_bytes.size() - half);
  close(out);
  _exit(0);  // closing the descriptor releases the lock
}

struct Path {
  const char* what;
  bool explicit_dump;
};

class LoaderLock : public ::testing::TestWithParam<Path> {};

TEST_P(LoaderLock, RestoreWaitsForTheInstallerAndReadsTheCompleteNewFile) {
  LoaderOptsDir opts;
  write_file(opts / kLockFile, "");
  const std::string rules = opts / kBaseRules;
  write_rules(rules, 1);
  write_rules(opts / "new.rules", 2);
  const std::string new_bytes = velk_test::read_file(opts / "new.rules");

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    installer(opts / kLockFile, rules, new_bytes, ready[1]);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);  // the installer holds the lock now
  close(ready[0]);

  const velk_load_opts o{rules.c_str(), nullptr};
  const int32_t rc = velk_make_global_copy(GetParam().explicit_dump ? &o : nullptr);

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the installer never saw the load wait";
  ASSERT_EQ(rc, VELK_LOAD_OK);
  EXPECT_EQ(loaded_signature(), 2);
}

// A lock the kernel refuses (the wait would deadlock with the installer)
// fails the load: 4 and nothing changed on the explicit path, 2 and nothing
// loaded on the installed-files path.
TEST_P(LoaderLock, RefusedLockFailsTheLoad) {
  LoaderOptsDir opts;
  write_file(opts / kLockFile, "");
  const std::string rules = opts / kBaseRules;
  write_rules(rules, 1);
  ASSERT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_OK);
  velk_global_data* before = velk_get_global_data();

  // The parent holds another file; the child holds the lock file and waits
  // for the parent's file, so the parent's wait for the lock file would never
  // end and is refused with EDEADLK.
  const std::string other = opts / "other";
  write_file(other, "x");
  const int other_fd = open(other.c_str(), O_RDWR);
  ASSERT_GE(other_fd, 0);
  ASSERT_TRUE(lock_exclusive(other_fd, false));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    const int lock = open((opts / kLockFile).c_str(), O_RDWR);
    if (lock < 0 || !lock_exclusive(lock, false)) _exit(1);
    const char ok = 1;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    const int o = open(other.c_str(), O_RDWR);
    lock_exclusive(o, true);  // waits until the parent lets go
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_TRUE(wait_until_waiting(child));

  const velk_load_opts o{rules.c_str(), nullptr};
  if (GetParam().explicit_dump) {
    EXPECT_EQ(velk_make_global_copy(&o), VELK_LOAD_LOCK_FAILED);
    EXPECT_EQ(velk_get_global_data(), before);
    EXPECT_EQ(loaded_signature(), 1);
  } else {
    EXPECT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_NO_REGION);
    velk_test::expect_unloaded();
  }

  close(other_fd);  // lets the child finish
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, LoaderLock,
                         ::testing::Values(Path{"installed_files", false}, Path{"explicit_dump", true}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
