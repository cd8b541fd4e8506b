// The provenance store: identity (the same file by every name, a rewritten
// file judged as it is now), its bounds, many processes at once, fork, and
// every way the store can be missing, damaged or refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "include/velk/provenance.h"
#include "tests/support/non_regular.h"
#include "tests/support/temp_dir.h"

namespace {

using velk_test::TempDir;

struct Store {
  velk_prov_store* s = nullptr;
  int32_t rc = VELK_PROV_ERR_STORE;
  Store(const std::string& dir, bool writable, const velk_prov_limits* lim = nullptr) {
    rc = velk_prov_open(&s, dir.c_str(), writable ? 1 : 0, lim);
  }
  ~Store() { velk_prov_close(s); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
};

velk_prov_ident ident_of(const std::string& path) {
  velk_prov_ident id{};
  EXPECT_EQ(velk_prov_stat(path.c_str(), &id), VELK_PROV_OK) << path;
  return id;
}

int32_t record(velk_prov_store* s, const std::string& path, uint32_t why = VELK_PROV_WHY_CONTENT,
               const std::string& script = "/var/www/up.php", const std::string& request = "POST /up.php") {
  velk_prov_record r{};
  r.ident = ident_of(path);
  r.why = why;
  r.path = path.c_str();
  r.script = script.c_str();
  r.request = request.c_str();
  return velk_prov_put(s, &r, 0);
}

int32_t lookup(velk_prov_store* s, const std::string& path, velk_prov_record* out = nullptr) {
  velk_prov_ident id{};
  if (velk_prov_stat(path.c_str(), &id) != VELK_PROV_OK) return VELK_PROV_ERR_STAT;
  return velk_prov_get(s, &id, out);
}

// A fake identity: the bound and concurrency tests need many records, not
// many files.
velk_prov_record fake(uint64_t n, const char* path) {
  velk_prov_record r{};
  r.ident = {7, n, (int64_t)n, 0, (int64_t)n};
  r.why = VELK_PROV_WHY_CONTENT;
  r.path = path;
  r.script = "";
  r.request = "";
  return r;
}

TEST(ProvenanceStore, RecordsAreFoundByEveryNameOfTheFile) {
  TempDir dir("velk-prov");
  Store st(dir.path(), true);
  ASSERT_EQ(st.rc, VELK_PROV_OK);
  dir.write("www/up/shell.txt", "<?php system($_GET[1]);");
  dir.write("www/index.php", "<?php echo 1;");
  ASSERT_EQ(record(st.s, dir / "www/up/shell.txt", VELK_PROV_WHY_CONTENT | VELK_PROV_WHY_NAME),
            VELK_PROV_OK);

  velk_prov_record out{};
  ASSERT_EQ(lookup(st.s, dir / "www/up/shell.txt", &out), VELK_PROV_FOUND);
  EXPECT_STREQ(out.path, (dir / "www/up/shell.txt").c_str());
  EXPECT_STREQ(out.script, "/var/www/up.php");
  EXPECT_STREQ(out.request, "POST /up.php");
  EXPECT_EQ(out.why, VELK_PROV_WHY_CONTENT | VELK_PROV_WHY_NAME);
  EXPECT_GT(out.written_ns, 0);
  EXPECT_EQ(lookup(st.s, dir / "www/index.php"), VELK_PROV_NOT_FOUND);

  // Every other way to name it: dot segments, doubled slashes, a symbolic
  // link, a hard link, a rename.
  ::symlink((dir / "www/up/shell.txt").c_str(), (dir / "www/s.php").c_str());
  ::link((dir / "www/up/shell.txt").c_str(), (dir / "www/h.php").c_str());
  for (const std::string& name : {dir / "www/up/./../up//shell.txt", dir / "www/s.php", dir / "www/h.php"})
    EXPECT_EQ(lookup(st.s, name), VELK_PROV_FOUND) << name;
  ASSERT_EQ(::rename((dir / "www/up/shell.txt").c_str(), (dir / "www/r.php").c_str()), 0);
  EXPECT_EQ(lookup(st.s, dir / "www/r.php"), VELK_PROV_FOUND);

  // A new file under the recorded name is another file.
  dir.write("www/up/shell.txt", "plain text");
  EXPECT_EQ(lookup(st.s, dir / "www/up/shell.txt"), VELK_PROV_NOT_FOUND);
}

TEST(ProvenanceStore, AFileRewrittenSinceIsJudgedAsItIsNow) {
  TempDir dir("velk-prov");
  Store st(dir.path(), true);
  ASSERT_EQ(st.rc, VELK_PROV_OK);
  dir.write("cache.php", "<?php echo $_POST[1];");
  ASSERT_EQ(record(st.s, dir / "cache.php"), VELK_PROV_OK);
  // Same inode, rewritten in place by the application (same size, a later
  // modification time), then its time set back by hand with another size.
  struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "cache.php").c_str(), later, 0), 0);
  velk_prov_record out{};
  EXPECT_EQ(lookup(st.s, dir / "cache.php", &out), VELK_PROV_CHANGED);
  EXPECT_STREQ(out.path, (dir / "cache.php").c_str());
  // Written again from a request: recorded again, found again; with
  // keep_why the earlier reasons stay.
  velk_prov_record r{};
  r.ident = ident_of(dir / "cache.php");
  r.why = VELK_PROV_WHY_NAME;
  r.path = "p";
  ASSERT_EQ(velk_prov_put(st.s, &r, 1), VELK_PROV_OK);
  ASSERT_EQ(lookup(st.s, dir / "cache.php", &out), VELK_PROV_FOUND);
  EXPECT_EQ(out.why, VELK_PROV_WHY_CONTENT | VELK_PROV_WHY_NAME);
  EXPECT_EQ(velk_prov_count(st.s), 1);
}

TEST(ProvenanceStore, RecordsOutliveTheProcessThatWroteThem) {
  TempDir dir("velk-prov");
  dir.write("a.php", "x");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    velk_prov_store* s = nullptr;
    bool ok = velk_prov_open(&s, dir.path().c_str(), 1, nullptr) == VELK_PROV_OK &&
              record(s, dir / "a.php") == VELK_PROV_OK;
    // Killed with the handle open, as a worker is.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Store ro(dir.path(), false);
  ASSERT_EQ(ro.rc, VELK_PROV_OK);
  EXPECT_EQ(lookup(ro.s, dir / "a.php"), VELK_PROV_FOUND);
  EXPECT_EQ(velk_prov_put(ro.s, nullptr, 0), VELK_PROV_ERR_ARG);
  Store rw(dir.path(), true);
  ASSERT_EQ(velk_prov_clear(rw.s), VELK_PROV_OK);
  EXPECT_EQ(velk_prov_count(rw.s), 0);
  EXPECT_EQ(lookup(ro.s, dir / "a.php"), VELK_PROV_NOT_FOUND);
}

TEST(ProvenanceStore, KeepsItsRecordBoundOldestOut) {
  TempDir dir("velk-prov");
  velk_prov_limits lim{0, 100};
  Store st(dir.path(), true, &lim);
  ASSERT_EQ(st.rc, VELK_PROV_OK);
  for (uint64_t n = 1; n <= 250; n++) {
    velk_prov_record r = fake(n, "/var/www/f");
    ASSERT_EQ(velk_prov_put(st.s, &r, 0), VELK_PROV_OK);
    // Re-recording a file replaces it, never counts it twice.
    if (n % 10 == 0) {
      ASSERT_EQ(velk_prov_put(st.s, &r, 0), VELK_PROV_OK);
    }
  }
  EXPECT_EQ(velk_prov_count(st.s), 100);
  for (uint64_t n : {1u, 140u, 150u}) {
    velk_prov_record r = fake(n, "");
    EXPECT_EQ(velk_prov_get(st.s, &r.ident, nullptr), VELK_PROV_NOT_FOUND) << n;
  }
  for (uint64_t n : {151u, 200u, 250u}) {
    velk_prov_record r = fake(n, "");
    EXPECT_EQ(velk_prov_get(st.s, &r.ident, nullptr), VELK_PROV_FOUND) << n;
  }
  // Listed oldest first.
  std::vector<uint64_t> inodes;
  ASSERT_EQ(velk_prov_foreach(
                st.s,
                [](const velk_prov_record* r, void* ctx) {
                  static_cast<std::vector<uint64_t>*>(ctx)->push_back(r->ident.ino);
                  return 0;
                },
                &inodes),
            VELK_PROV_OK);
  ASSERT_EQ(inodes.size(), 100u);
  EXPECT_EQ(inodes.front(), 151u);
  EXPECT_EQ(inodes.back(), 250u);
}

TEST(ProvenanceStore, AFullMapEvictsTheOldestAndStaysWithinItsSize) {
  TempDir dir("velk-prov");
  // 256 KiB, far below what 1000 records of 4 KiB paths need.
  velk_prov_limits lim{256 * 1024, 100000};
  Store st(dir.path(), true, &lim);
  ASSERT_EQ(st.rc, VELK_PROV_OK);
  std::string path(4000, 'p');
  for (uint64_t n = 1; n <= 1000; n++) {
    velk_prov_record r = fake(n, path.c_str());
    ASSERT_EQ(velk_prov_put(st.s, &r, 0), VELK_PROV_OK) << n;
    ASSERT_EQ(velk_prov_get(st.s, &r.ident, nullptr), VELK_PROV_FOUND) << n;
  }
  int64_t held = velk_prov_count(st.s);
  EXPECT_GT(held, 5);
  EXPECT_LT(held, 100);
  EXPECT_LE(std::filesystem::file_size(dir / VELK_PROV_FILE_NAME), 256u * 1024u);
}

// Eight processes write at once, each checking its own writes read back;
// a ninth reads throughout and checks that no record it has seen goes
// missing and that, in the end, every write is there.
TEST(ProvenanceStore, EightWritersAndAReaderAtOnce) {
  TempDir dir("velk-prov");
  constexpr int kWriters = 8;
  constexpr uint64_t kEach = 300;
  {
    Store create(dir.path(), true);
    ASSERT_EQ(create.rc, VELK_PROV_OK);
  }
  std::vector<pid_t> pids;
  for (int w = 0; w <= kWriters; w++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid != 0) {
      pids.push_back(pid);
      continue;
    }
    velk_prov_store* s = nullptr;
    if (velk_prov_open(&s, dir.path().c_str(), 1, nullptr) != VELK_PROV_OK) _exit(2);
    if (w < kWriters) {
      for (uint64_t i = 0; i < kEach; i++) {
        velk_prov_record r = fake((uint64_t)w * kEach + i + 1, "/var/www/w");
        if (velk_prov_put(s, &r, 0) != VELK_PROV_OK) _exit(3);
        if (velk_prov_get(s, &r.ident, nullptr) != VELK_PROV_FOUND) _exit(4);
      }
      _exit(0);
    }
    // The reader: seen[i] once found must stay found.
    std::vector<bool> seen(kWriters * kEach + 1, false);
    uint64_t found = 0;
    for (int round = 0; round < 100000 && found < kWriters * kEach; round++) {
      for (uint64_t n = 1; n <= kWriters * kEach; n++) {
        velk_prov_record r = fake(n, "");
        int32_t rc = velk_prov_get(s, &r.ident, nullptr);
        if (rc == VELK_PROV_FOUND && !seen[n]) {
          seen[n] = true;
          found++;
        } else if (rc != VELK_PROV_FOUND && seen[n]) {
          _exit(5);
        } else if (rc != VELK_PROV_FOUND && rc != VELK_PROV_NOT_FOUND) {
          _exit(6);
        }
      }
    }
    _exit(found == kWriters * kEach ? 0 : 7);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "process " << pid << " status " << status;
  }
  Store st(dir.path(), false);
  ASSERT_EQ(st.rc, VELK_PROV_OK);
  EXPECT_EQ(velk_prov_count(st.s), (int64_t)(kWriters * kEach));
}

// A pool of php-fpm workers each keeps the store open: more of them than
// LMDB's default reader table holds all read at once.
TEST(ProvenanceStore, TwoHundredProcessesHoldItOpenAtOnce) {
  TempDir dir("velk-prov");
  dir.write("a.php", "x");
  {
    Store st(dir.path(), true);
    ASSERT_EQ(st.rc, VELK_PROV_OK);
    ASSERT_EQ(record(st.s, dir / "a.php"), VELK_PROV_OK);
  }
  constexpr int kProcs = 200;
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      velk_prov_store* s = nullptr;
      char ok = velk_prov_open(&s, dir.path().c_str(), 1, nullptr) == VELK_PROV_OK &&
                        lookup(s, dir / "a.php") == VELK_PROV_FOUND
                    ? 'y'
                    : 'n';
      if (::write(ready[1], &ok, 1) != 1) _exit(2);
      char c;
      // Held open until every process has read.
      if (::read(release[0], &c, 1) < 0) _exit(3);
      _exit(ok == 'y' ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(ready[1]);
  ::close(release[0]);
  int good = 0;
  for (int i = 0; i < kProcs; i++) {
    char c = 0;
    if (::read(ready[0], &c, 1) == 1 && c == 'y') good++;
  }
  ::close(release[1]);
  ::close(ready[0]);
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  EXPECT_EQ(good, kProcs);
}

TEST(ProvenanceStore, AHandleIsNeverUsedAcrossFork) {
  TempDir dir("velk-prov");
  dir.write("a.php", "x");
  Store st(dir.path(), true);
  ASSERT_EQ(st.rc, VELK_PROV_OK);
  ASSERT_EQ(record(st.s, dir / "a.php"), VELK_PROV_OK);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    velk_prov_ident id{};
    velk_prov_stat((dir / "a.php").c_str(), &id);
    // The inherited handle refuses; one opened here works.
    if (velk_prov_get(st.s, &id, nullptr) != VELK_PROV_ERR_FORKED) _exit(1);
    velk_prov_store* own = nullptr;
    if (velk_prov_open(&own, dir.path().c_str(), 1, nullptr) != VELK_PROV_OK) _exit(2);
    if (velk_prov_get(own, &id, nullptr) != VELK_PROV_FOUND) _exit(3);
    velk_prov_close(own);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The parent's handle still works after the child went.
  EXPECT_EQ(lookup(st.s, dir / "a.php"), VELK_PROV_FOUND);
}

TEST(ProvenanceStore, MissingDamagedOrRefusedStoresAreReportedNotFollowed) {
  TempDir dir("velk-prov");
  const std::string file = dir / VELK_PROV_FILE_NAME;
  velk_prov_store* s = nullptr;
  EXPECT_EQ(velk_prov_open(&s, (dir / "nowhere").c_str(), 1, nullptr), VELK_PROV_ERR_MISSING);
  EXPECT_EQ(velk_prov_open(&s, dir.path().c_str(), 0, nullptr), VELK_PROV_ERR_MISSING);
  EXPECT_EQ(velk_prov_open(&s, "", 1, nullptr), VELK_PROV_ERR_ARG);
  EXPECT_EQ(s, nullptr);

  // Not an LMDB file at all.
  velk_test::write_file(file, std::string(20000, 'G'));
  EXPECT_EQ(velk_prov_open(&s, dir.path().c_str(), 1, nullptr), VELK_PROV_ERR_DAMAGED);
  std::filesystem::remove(file);

  // A real store cut short: reading past its end would fault.
  {
    Store st(dir.path(), true);
    ASSERT_EQ(st.rc, VELK_PROV_OK);
    std::string path(3000, 'q');
    for (uint64_t n = 1; n <= 200; n++) {
      velk_prov_record r = fake(n, path.c_str());
      ASSERT_EQ(velk_prov_put(st.s, &r, 0), VELK_PROV_OK);
    }
  }
  ASSERT_EQ(::truncate(file.c_str(), 3 * 4096), 0);
  EXPECT_EQ(velk_prov_open(&s, dir.path().c_str(), 1, nullptr), VELK_PROV_ERR_DAMAGED);
  EXPECT_EQ(velk_prov_open(&s, dir.path().c_str(), 0, nullptr), VELK_PROV_ERR_DAMAGED);
  std::filesystem::remove(file);
  std::filesystem::remove(file + "-lock");

  // Something that is not a regular file: refused without blocking.
  for (auto kind : {velk_test::NotAFile::fifo, velk_test::NotAFile::directory}) {
    velk_test::make_not_a_file(kind, file);
    EXPECT_EQ(velk_prov_open(&s, dir.path().c_str(), 1, nullptr), VELK_PROV_ERR_DAMAGED)
        << velk_test::not_a_file_name(kind);
    std::filesystem::remove(file);
  }

  // A directory the worker may not write, as an unprivileged user.
  std::filesystem::create_directory(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0555);
  ::chmod(dir.path().c_str(), 0755);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(9);
    velk_prov_store* t = nullptr;
    _exit(velk_prov_open(&t, (dir / "locked").c_str(), 1, nullptr) == VELK_PROV_ERR_ACCESS ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

namespace {

// velk_rules provenance, as an operator runs it: its output and status.
std::string run_rules(const std::string& args, int* status) {
  std::string cmd = std::string(VELK_RULES_BIN) + " provenance " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = p != nullptr ? ::pclose(p) : -1;
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TEST(ProvenanceCommand, ListsAndClearsTheStore) {
  TempDir dir("velk-prov");
  int status = -1;
  EXPECT_NE(run_rules("list --dir " + dir.path(), &status).find("0 records: no store"), std::string::npos);
  EXPECT_EQ(status, 0);
  dir.write("up/kept.php", "<?php 1;");
  dir.write("up/later.php", "<?php 2;");
  {
    Store st(dir.path(), true);
    ASSERT_EQ(st.rc, VELK_PROV_OK);
    // A name with a line break must not forge a line of the listing.
    ASSERT_EQ(record(st.s, dir / "up/kept.php", VELK_PROV_WHY_UPLOAD, "/w/up.php", "POST /up.php\nX"),
              VELK_PROV_OK);
    ASSERT_EQ(record(st.s, dir / "up/later.php", VELK_PROV_WHY_CONTENT | VELK_PROV_WHY_NAME), VELK_PROV_OK);
  }
  velk_test::write_file(dir / "up/later.php", "rewritten by the application");
  std::string out = run_rules("list --dir " + dir.path(), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("2 records"), std::string::npos) << out;
  size_t kept = out.find("upload as-written " + (dir / "up/kept.php") + " script=/w/up.php request=POST /up.php\\x0aX\n");
  size_t later = out.find("content,name changed " + (dir / "up/later.php"));
  EXPECT_NE(kept, std::string::npos) << out;
  EXPECT_NE(later, std::string::npos) << out;
  EXPECT_LT(kept, later) << "oldest first";

  out = run_rules("clear --dir " + dir.path(), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("cleared 2 records"), std::string::npos) << out;
  EXPECT_NE(run_rules("list --dir " + dir.path(), &status).find("0 records"), std::string::npos);

  for (const std::string& bad : {std::string(""), std::string("drop"), std::string("list --bogus"),
                                 std::string("list extra"), std::string("list --dir")}) {
    run_rules(bad, &status);
    EXPECT_EQ(status, 2) << bad;
  }
  // Run as root in the workers' directory, the command leaves the files
  // to the directory's owner; on a missing store it makes nothing.
  if (geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    std::filesystem::remove(dir / VELK_PROV_FILE_NAME "-lock");
    run_rules("list --dir " + dir.path(), &status);
    struct stat lock;
    ASSERT_EQ(::stat((dir / VELK_PROV_FILE_NAME "-lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_uid, 65534u);
  }
  TempDir empty("velk-prov");
  EXPECT_NE(run_rules("clear --dir " + empty.path(), &status).find("0 records"), std::string::npos);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(std::filesystem::exists(empty / VELK_PROV_FILE_NAME));

  velk_test::write_file(dir / VELK_PROV_FILE_NAME, std::string(9000, 'Z'));
  out = run_rules("list --dir " + dir.path(), &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("damaged"), std::string::npos) << out;
}

}  // namespace
