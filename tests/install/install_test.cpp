// The installer: what a worker loads after an install, the times and names
// it leaves, and that a failed install leaves the live directory exactly as
// it was.
#include <gtest/gtest.h>

#include <cstdlib>

#include "installer/install_files.h"
#include "tests/install/install_fixture.h"

namespace {

using namespace velk_install_test;
using velk_test::TempDir;

constexpr const char kMappedEverything[] = "load=0 flat=0 region=mapped list=mapped scripts=1/1/1";

// Dates a file 100 s ahead of the clock.
void date_ahead(const std::string& path) {
  const timespec t[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

void cut_in_half(const std::string& path) { fs::resize_file(path, fs::file_size(path) / 2); }

void flip_last_byte(const std::string& path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(-1, std::ios::end);
  const char c = static_cast<char>(f.get() ^ 0x40);
  f.seekp(-1, std::ios::end);
  f.put(c);
}

std::string expect_line(int main_id, int script_id) {
  return std::string(kMappedEverything) + " main=" + std::to_string(main_id) + " script=" + std::to_string(script_id);
}

TEST(Install, FreshWorkersMapEveryInstalledDumpInPlaceAndBanksAlternate) {
  TempDir tmp("velk-install");
  const std::string a = tmp / "a", b = tmp / "b", root = tmp / "root";
  write_set(a, {.main_id = 1001, .script_id = 3001});
  write_set(b, {.main_id = 2001, .script_id = 3002});
  fs::create_directories(root);

  uint64_t banks[3];
  const std::string* sets[3] = {&a, &b, &a};
  // Workers run as another user: what the installer makes must be readable
  // whatever its umask.
  const mode_t umask_before = ::umask(077);
  for (int i = 0; i < 3; ++i) {
    // As a dead install would leave it.
    fs::create_directories(root + "/.staging-99999-" + std::to_string(i) + "/sigs");
    velk::install::Report report;
    std::string error;
    ASSERT_EQ(install(*sets[i], root, {.report = &report}, &error), 0) << error;
    banks[i] = report.bank;
    const bool is_a = sets[i] == &a;
    EXPECT_EQ(probe(root), expect_line(is_a ? 1001 : 2001, is_a ? 3001 : 3002)) << "install " << i;
  }
  EXPECT_NE(banks[0], banks[1]);
  EXPECT_EQ(banks[0], banks[2]);
  ::umask(umask_before);
  for (const auto& [rel, e] : snapshot(root)) {
    struct stat st;
    ASSERT_EQ(::lstat((root + "/" + rel).c_str(), &st), 0);
    if (S_ISLNK(st.st_mode)) continue;  // the root's names of the fixed layout
    EXPECT_EQ(st.st_mode & 0777, e.dir ? 0755u : 0644u) << rel;
  }
  EXPECT_EQ(velk::install::detail::mapped_address(root + "/.rulesdump"), banks[2]);

  // Per-script files carry the install's own names; the input's are never
  // installed. Each install is a generation of its own (all three within
  // the grace period), and no staging directory is left.
  const std::vector<std::string> gens = names_in(root + "/generations");
  ASSERT_EQ(gens.size(), 3u);
  for (const std::string& g : gens) {
    const std::vector<std::string> scripts = names_in(root + "/generations/" + g + "/phpvelk.compiled.rules");
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "upload.srule"), 0);
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "upload." + g + ".sruledump"), 1) << g;
  }
  EXPECT_EQ(fs::read_symlink(root + "/current").string(), "generations/" + gens.back());
  for (const std::string& n : names_in(root)) EXPECT_EQ(n.rfind(".staging-", 0), std::string::npos) << n;
  EXPECT_TRUE(fs::exists(root + "/.velk-lock"));
}

// Every mapped dump below root, by path.
std::vector<std::string> mapped_dumps(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_symlink() && e.is_regular_file() && e.path().string().ends_with("dump")) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Maps each file given, as the loader does (private, at the recorded
// address, never forced), inside a PHP worker with opcache, its JIT and a
// large heap; keeps every mapping; prints "mapped <n>" or what moved.
constexpr const char kPhpMapper[] = R"(<?php
$libc = FFI::cdef("uintptr_t mmap(uintptr_t addr, size_t length, int prot, int flags, int fd, long offset);
                   int open(const char *path, int flags); int close(int fd);", "libc.so.6");
$heap = str_repeat("x", 256 << 20);
$n = 0;
foreach (array_slice($argv, 1) as $path) {
  $h = unpack("Vmagic/Vpad/Pat/Pheader/Pdata", file_get_contents($path, false, null, 0, 32));
  $fd = $libc->open($path, 0);
  $got = $libc->mmap($h["at"], $h["header"] + $h["data"], 3, 2, $fd, 0);  // read+write, private
  $libc->close($fd);
  if ($got != $h["at"]) { printf("%s mapped at %x, not %x
", $path, $got, $h["at"]); exit(1); }
  $n++;
}
echo "mapped $n
";
)";

TEST(Install, APhpWorkerMapsTheDumpsOfTwoInstallsAtOnce) {
  const std::string php = "/usr/bin/php8.2";
  if (::access(php.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << php;
  TempDir tmp("velk-install");
  const std::string root = tmp / "root";
  write_set(tmp / "a", {.main_id = 1001, .base_id = 1000, .script_id = 3001});
  write_set(tmp / "b", {.main_id = 2001, .base_id = 2000, .script_id = 3002});
  std::string error;
  ASSERT_EQ(install(tmp / "a", root, {}, &error), 0) << error;
  velk::install::Report report;
  ASSERT_EQ(install(tmp / "b", root, {.report = &report}, &error), 0) << error;
  // A worker that loaded the earlier install keeps its dumps while it maps
  // the new ones. (The dumps of the install before that, which it cannot
  // hold any more, share the new install's bank.)
  const Snapshot before = snapshot(root);
  std::vector<std::string> earlier;
  for (const std::string& path : mapped_dumps(root)) {
    const uint64_t at = velk::install::detail::mapped_address(path);
    if (at >= report.bank && at - report.bank < (uint64_t{1} << 40)) earlier.push_back(path);
  }
  for (size_t i = 0; i < earlier.size(); ++i) fs::copy_file(earlier[i], tmp / ("earlier" + std::to_string(i)));
  ASSERT_EQ(install(tmp / "a", root, {}, &error), 0) << error;
  const std::vector<std::string> now = mapped_dumps(root);

  velk::rw::write_bytes_file(tmp / "map.php", kPhpMapper);
  std::vector<std::string> args = {php, "-d", "ffi.enable=1", "-d", "opcache.enable_cli=1", "-d",
                                   "opcache.jit_buffer_size=64M", "-d", "opcache.jit=tracing", "-d",
                                   "memory_limit=1G", tmp / "map.php"};
  size_t files = 0;
  for (size_t i = 0; i < earlier.size(); ++i, ++files) args.push_back(tmp / ("earlier" + std::to_string(i)));
  const Snapshot after = snapshot(root);
  for (const std::string& path : now) {
    // Per-script files of the earlier installs stay for their grace
    // period (their bytes unchanged): only the new files are its own.
    const std::string rel = fs::relative(path, root).string();
    if (before.count(rel) != 0 && before.at(rel).bytes == after.at(rel).bytes) continue;
    args.push_back(path);
    ++files;
  }
  // Each install: two main dumps, the list's and a script's.
  ASSERT_EQ(earlier.size(), 4u);
  ASSERT_EQ(files, 8u);
  Process p(args);
  EXPECT_EQ(p.wait(), "mapped " + std::to_string(files) + "\n");
}

// Holds a shared lock on path from another process, as a worker restoring
// a ".rules" does, until told to let go.
class WorkerLock {
 public:
  explicit WorkerLock(const std::string& path) {
    int ready[2], control[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(control), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      const int fd = ::open(path.c_str(), O_RDONLY);
      struct flock fl {};
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      const char ok = fd >= 0 && ::fcntl(fd, F_SETLKW, &fl) == 0 ? 1 : 0;
      (void)!::write(ready[1], &ok, 1);
      // A byte: hold 300 ms more; the end of the pipe: let go now.
      char c;
      if (::read(control[0], &c, 1) == 1) ::usleep(300000);
      ::_exit(0);
    }
    ::close(control[0]);
    control_ = control[1];
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~WorkerLock() {
    ::close(control_);
    ::waitpid(pid_, nullptr, 0);
  }
  void let_go_in_300_ms() { (void)!::write(control_, "x", 1); }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
};

TEST(Install, WaitsForTheWorkersLockAndGivesUpAfterItsTimeout) {
  TempDir tmp("velk-install");
  const std::string a = tmp / "a", b = tmp / "b", root = tmp / "root";
  write_set(a, {.main_id = 1001});
  write_set(b, {.main_id = 2001});
  fs::create_directories(root);
  std::string error;
  ASSERT_EQ(install(a, root, {}, &error), 0) << error;
  const Snapshot before = snapshot(root);
  {
    WorkerLock held(root + "/.velk-lock");
    ASSERT_NE(install(b, root, {.lock_timeout_ms = 100}, &error), 0);
    EXPECT_NE(error.find("for more than 100 ms"), std::string::npos) << error;
    EXPECT_TRUE(snapshot(root) == before);
  }
  {
    WorkerLock held(root + "/.velk-lock");
    velk::install::Report report;
    // The worker lets go 300 ms after the installer starts to wait.
    const auto when_locking = [&](const std::string& step) {
      if (step == "lock .velk-lock") held.let_go_in_300_ms();
      return 0;
    };
    ASSERT_EQ(install(b, root, {.report = &report, .fail_step = when_locking}, &error), 0) << error;
    EXPECT_GT(report.lock_wait_ms, 250);
    EXPECT_EQ(probe(root), expect_line(2001, 3001));
  }
}

// Live states in which file times could send a worker to the wrong file.
TEST(Install, TimesNeverSendAWorkerToAnOlderFile) {
  struct Case {
    const char* what;
    SetSpec before;
    SetSpec after;
    // Runs on the live directory after the first install.
    void (*tamper)(const std::string& root);
    int main_id;
  };
  const Case cases[] = {
      {"a second install within the same second", {.main_id = 1001}, {.main_id = 2001}, nullptr, 2001},
      {"the update copy decides while the base copy holds other rules",
       {.main_id = 2001},
       {.main_id = 1001, .base_id = 1000},
       nullptr,
       1001},
      {"a set without an update copy over a newer update copy",
       {.main_id = 1001, .base_id = 1000},
       {.main_id = 2001},
       [](const std::string& root) {
         date_ahead(root + "/sigs/PA_RULES_VERSION/.rules");
         date_ahead(root + "/sigs/PA_RULES_VERSION/.rulesdump");
       },
       2001},
      {"a mapped dump and its .rules dated ahead of the clock",
       {.main_id = 1001},
       {.main_id = 2001},
       [](const std::string& root) {
         date_ahead(root + "/.rules");
         date_ahead(root + "/.rulesdump");
       },
       2001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp("velk-install");
    const std::string root = tmp / "root";
    fs::create_directories(root);
    write_set(tmp / "before", c.before);
    write_set(tmp / "after", c.after);
    std::string error;
    ASSERT_EQ(install(tmp / "before", root, {}, &error), 0) << error;
    if (c.tamper) c.tamper(root);
    ASSERT_EQ(install(tmp / "after", root, {}, &error), 0) << error;
    EXPECT_EQ(probe(root), expect_line(c.main_id, 3001));
    // Every copy a worker can choose is a complete file of the new set.
    struct stat rules, dump;
    ASSERT_EQ(::stat((root + "/.rules").c_str(), &rules), 0);
    ASSERT_EQ(::stat((root + "/.rulesdump").c_str(), &dump), 0);
    EXPECT_GE(dump.st_mtime, rules.st_mtime);
  }
}

// A worker examines the update copy, then the base copy; an install may
// fall in between. The base copy must lose against whichever update copy
// it saw: in the install that brings the first update copy the base copy is
// the same file, and afterwards it is never newer than the update copy it
// replaces.
// Within a generation both copies carry one second, so the tie goes to the
// update copy, however far ahead the live set's files are dated.
TEST(Install, BaseCopyNeverBeatsAnUpdateCopyOfTheSameSet) {
  TempDir tmp("velk-install");
  const std::string root = tmp / "root";
  fs::create_directories(root);
  write_set(tmp / "a", {.main_id = 1001, .base_id = 1000});
  write_set(tmp / "b", {.main_id = 2001, .base_id = 2000});
  std::string error;
  ASSERT_EQ(install(tmp / "a", root, {}, &error), 0) << error;
  EXPECT_EQ(probe(root), expect_line(1001, 3001));
  // The live update copy dated ahead, as by a clock that was.
  const timespec ahead[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 100, 0}};
  for (const char* rel : {"sigs/PA_RULES_VERSION/.rules", "sigs/PA_RULES_VERSION/.rulesdump"})
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/" + rel).c_str(), ahead, 0), 0);
  ASSERT_EQ(install(tmp / "b", root, {}, &error), 0) << error;
  struct stat u, b;
  ASSERT_EQ(::stat((root + "/sigs/PA_RULES_VERSION/.rules").c_str(), &u), 0);
  ASSERT_EQ(::stat((root + "/.rules").c_str(), &b), 0);
  EXPECT_NE(u.st_ino, b.st_ino);
  EXPECT_GE(u.st_mtime, b.st_mtime);
  EXPECT_EQ(file_bytes(root + "/.rules"), file_bytes(tmp / "b/.rules"));
  EXPECT_EQ(probe(root), expect_line(2001, 3001));
}

TEST(Install, ExcludeListTimeMovesForwardEvenWithinOneSecond) {
  TempDir tmp("velk-install");
  const std::string set = tmp / "set", root = tmp / "root";
  fs::create_directories(root);
  write_set(set, {.exclude_list = true});
  std::string error;
  ASSERT_EQ(install(set, root, {}, &error), 0) << error;
  const std::string path = root + "/pd-combined-compiled";
  // As if the last install had come from a clock a little ahead.
  const timespec ahead[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 100, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ahead, 0), 0);
  ASSERT_EQ(install(set, root, {}, &error), 0) << error;
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, ahead[1].tv_sec + 1);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
}

TEST(Install, RetiredGenerationsStayForTheGracePeriodAndThePreviousAlways) {
  TempDir tmp("velk-install");
  const std::string a = tmp / "a", b = tmp / "b", root = tmp / "root";
  write_set(a, {.script_id = 3001});
  write_set(b, {.script_id = 3002});
  fs::create_directories(root);
  std::string error;

  for (int i = 0; i < 3; ++i) ASSERT_EQ(install(i % 2 ? b : a, root, {}, &error), 0) << error;
  const std::vector<std::string> three = names_in(root + "/generations");
  ASSERT_EQ(three.size(), 3u) << "all within their grace";
  // With no grace, only the live set and the rollback target stay.
  ASSERT_EQ(install(b, root, {.grace_seconds = 0}, &error), 0) << error;
  const std::vector<std::string> two = names_in(root + "/generations");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], three[2]);
  EXPECT_EQ(probe(root), expect_line(1001, 3002));
}

TEST(Install, FlatFormComesAndGoes) {
  TempDir tmp("velk-install");
  const std::string root = tmp / "root";
  fs::create_directories(root);
  write_set(tmp / "both", {.main_id = 1001, .flat = true});
  write_set(tmp / "region", {.main_id = 2001});
  write_set(tmp / "flat", {.main_id = 4001, .region = false, .flat = true});
  std::string error;

  ASSERT_EQ(install(tmp / "both", root, {}, &error), 0) << error;
  EXPECT_EQ(probe(root).substr(0, 13), "load=0 flat=1");
  EXPECT_EQ(file_bytes(root + "/.rules.v2"), file_bytes(tmp / "both/.rules.v2"));

  ASSERT_EQ(install(tmp / "region", root, {}, &error), 0) << error;
  EXPECT_EQ(probe(root), expect_line(2001, 3001));
  EXPECT_FALSE(fs::exists(root + "/.rules.v2"));

  ASSERT_EQ(install(tmp / "flat", root, {}, &error), 0) << error;
  EXPECT_EQ(probe(root).substr(0, 13), "load=0 flat=1");
  EXPECT_FALSE(fs::exists(root + "/.rules"));
  EXPECT_FALSE(fs::exists(root + "/.rulesdump"));
}

// Every step of an install, failed in turn: the live directory must come
// out byte for byte, time for time and inode for inode as it went in. The
// install exercises every kind of change: files replaced, added, removed
// and given a second name, in a live directory that holds an earlier
// install, and in an empty one.
TEST(Install, FailingAnyStepLeavesTheLiveDirectoryAsItWas) {
  TempDir tmp("velk-install");
  const std::string old_set = tmp / "old", new_set = tmp / "new";
  write_set(old_set, {.main_id = 1001, .base_id = 1000, .apps = {"blog"}});
  write_set(new_set, {.main_id = 2001, .flat = true, .apps = {"shop"}, .exclude_list = true});

  enum Live { earlier_install, empty_root, no_root };
  for (const Live state : {earlier_install, empty_root, no_root}) {
    SCOPED_TRACE(state == earlier_install ? "root with an earlier install" : state == empty_root ? "empty root" : "no root yet");
    const std::string root = tmp / ("root" + std::to_string(state));
    if (state != no_root) fs::create_directories(root);
    std::string error;
    if (state == earlier_install) {
      ASSERT_EQ(install(old_set, root, {}, &error), 0) << error;
    }
    const Snapshot before = snapshot(root);

    int steps = 0;
    {
      TempDir scratch("velk-install-steps");
      const std::string copy = scratch / "root";
      if (state != no_root) fs::copy(root, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      ASSERT_EQ(install(new_set, copy, {.fail_step = [&](const std::string&) { ++steps; return 0; }}, &error), 0)
          << error;
    }
    ASSERT_GT(steps, 20);

    for (int k = 0; k < steps; ++k) {
      int seen = 0;
      std::string failed;
      velk::install::Options o{.fail_step = [&](const std::string& step) {
        if (seen++ != k) return 0;
        failed = step;
        return EIO;
      }};
      ASSERT_NE(install(new_set, root, o, &error), 0) << "step " << k;
      EXPECT_EQ(error.rfind(failed + ": ", 0), 0u) << error;
      EXPECT_TRUE(snapshot(root) == before) << "after failing step " << k << " (" << failed << ")";
      EXPECT_EQ(fs::exists(root), state != no_root);
    }
    // And the same install, not failed, goes through.
    ASSERT_EQ(install(new_set, root, {}, &error), 0) << error;
  }
}

TEST(Install, RefusesBadInputAndLeavesTheLiveDirectoryAsItWas) {
  TempDir tmp("velk-install");
  const std::string root = tmp / "root";
  fs::create_directories(root);
  write_set(tmp / "good", {.main_id = 1001});
  std::string error;
  ASSERT_EQ(install(tmp / "good", root, {}, &error), 0) << error;
  const Snapshot before = snapshot(root);

  struct Case {
    const char* what;
    void (*damage)(const std::string& set);  // on a copy of a good set
    velk::install::Options options;
    const char* expected;  // part of the error
  };
  const Case cases[] = {
      {"the caller's check refuses",
       nullptr,
       {.check_staged = [](const std::string&, std::string* why) {
         *why = "case 3 expected result 1, got 0";
         return false;
       }},
       "case 3 expected result 1, got 0"},
      {"the caller's check crashes", nullptr,
       {.check_staged = [](const std::string&, std::string*) -> bool { std::abort(); }}, "died of signal"},
      {"a .rules cut short", [](const std::string& set) { cut_in_half(set + "/.rules"); }, {},
       ".rules is not a sound region dump"},
      {"a .rules with one byte changed", [](const std::string& set) { flip_last_byte(set + "/.rules"); }, {},
       "cannot build the mapped dump of"},
      {"a per-script rule file cut short",
       [](const std::string& set) { cut_in_half(set + "/phpvelk.compiled.rules/upload.srule"); },
       {},
       ".srule is not a sound region dump"},
      {"a script list naming a file outside its directory",
       [](const std::string& set) {
         velk::rw::ScriptList{.entries = {{kUpload, "../upload"}}}.write(set + "/phpvelk.compiled.rules/autorules.slist");
       },
       {},
       "is not a plain file name"},
      {"a white-list of an unknown version",
       [](const std::string& set) {
         velk::rw::write_bytes_file(set + "/rules_whitelist", std::string("\x07\0\0\0", 4));
       },
       {},
       "white-list version is neither 3 nor 4"},
      {"an exclude list that is no compiled pattern",
       [](const std::string& set) { velk::rw::write_bytes_file(set + "/pd-combined-compiled", "^/var/www/"); },
       {},
       "is not a compiled pattern"},
      {"a flat database with a wrong version",
       [](const std::string& set) {
         std::string bytes = velk::rw::flat_file_bytes(flat_db(1001));
         bytes[8] ^= 1;
         velk::rw::write_bytes_file(set + "/.rules.v2", bytes);
       },
       {},
       "flat database damaged"},
      {"a set with no database", [](const std::string& set) { fs::remove(set + "/.rules"); }, {},
       "holds neither a .rules nor a .rules.v2"},
      {"no compiled set", [](const std::string& set) { fs::remove_all(set); }, {}, "is not a directory"},
      {"a root whose parent is missing", nullptr, {.root = "/nonexistent/velk-root"}, "cannot create /nonexistent/velk-root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string set = tmp / "bad";
    fs::remove_all(set);
    fs::copy(tmp / "good", set, fs::copy_options::recursive);
    if (c.damage) c.damage(set);
    velk::install::Options o = c.options;
    if (o.root.empty()) o.root = root;
    ASSERT_NE(velk::install::install_compiled(set, o, &error), 0);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_TRUE(snapshot(root) == before);
  }
}

}  // namespace
