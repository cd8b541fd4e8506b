// Every reader given something that is not a regular file (a FIFO with no
// writer, a directory, a socket) in place of its file: the load or check
// returns at once with exactly the outcome it has when the file is missing,
// and the worker holds no lock afterwards, so the installer can take its
// exclusive lock.
//
// Each reading runs in a child process: a reader that blocked would hang
// the child, not the test, which then reports it after its deadline.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "context/exclude.h"
#include "include/velk/entry.h"
#include "include/velk/script.h"
#include "rulewriter/config_writer.h"
#include "rulewriter/flat_writer.h"
#include "rulewriter/script_rules_writer.h"
#include "rulewriter/whitelist_writer.h"
#include "tests/loader/loader_support.h"
#include "tests/support/non_regular.h"

namespace {

using velk_test::LoaderOptsDir;
using velk_test::NotAFile;

constexpr const char kScript[] = "/var/www/index.php";
constexpr const char kRulesDir[] = "phpvelk.compiled.rules/";
constexpr time_t kOld = 1'600'000'000;
constexpr time_t kNew = 1'700'000'000;

// What a load leaves behind, as one line to compare.
std::string load_outcome(int rc) {
  char line[512];
  velk_set_cur_php_fname(kScript, nullptr, 1);
  const velk_script_rules* e = velk_get_script_rules(kScript, velk_cur_php_fname_raw);
  const auto form = [](bool present, void (*release)(void*)) {
    return !present ? "none" : release == mmapdumpfile_free ? "mapped" : "restored";
  };
  // The path under the options directory, which differs from run to run.
  const char* path = velk_get_current_db_path();
  const size_t root = std::strlen(velk_opts_dir);
  if (std::strncmp(path, velk_opts_dir, root) == 0) path += root;
  std::snprintf(line, sizeof line, "rc=%d version=%d sig=%lld path=%s white-listed=%d list=%s script-rules=%s",
                rc, velk_get_database_version(), static_cast<long long>(velk_get_current_db_sig()),
                path, velk_is_file_white_listed(5),
                form(velk_script_list != nullptr, velk_script_list_free),
                form(e != nullptr, e != nullptr ? e->release : nullptr));
  return line;
}

std::string load_installed(const char* app = nullptr) {
  velk_load_opts opts{};
  opts.app_name = app;
  return load_outcome(velk_make_global_copy(&opts));
}

struct Case {
  const char* name;
  std::string rel;  // the file replaced, under the options directory
  std::function<void(const LoaderOptsDir&)> install;
  std::function<std::string(const LoaderOptsDir&)> read;
};

void write_region_db(const LoaderOptsDir& opts, const std::string& rel, int64_t signature, time_t mtime) {
  velk_test::write_rules(opts / rel, signature);
  velk_test::set_mtime(opts / rel, mtime);
}

// A mapped copy (of a database with its own signature) beside rel, not
// older than it.
void write_mapped_copy(const LoaderOptsDir& opts, const std::string& rel, int64_t signature) {
  velk_test::write_mapped(opts / (rel + "dump"), signature);
  velk_test::set_mtime(opts / (rel + "dump"), kNew);
}

void write_flat(const LoaderOptsDir& opts, const std::string& rel, int32_t signature, time_t mtime) {
  velk::rw::FlatFile f;
  f.signature = signature;
  f.databases = {{{"eval", 3}}};
  velk::rw::write_flat_file(opts / rel, f);
  velk_test::set_mtime(opts / rel, mtime);
}

// The lock file, the white-lists (rule 5 white-listed everywhere) and the
// script rules: a list naming kScript, in both forms, and its rule file in
// both forms.
void write_common(const LoaderOptsDir& opts) {
  velk_test::write_file(opts / velk_test::kLockFile, "");
  const std::string wl = velk::rw::whitelist_v4_bytes({velk::rw::WlRecord("", {5})});
  velk::rw::write_bytes_file(opts / "rules_whitelist", wl);
  velk::rw::write_bytes_file(opts / "applications/app_rules_whitelist", wl);
  velk::rw::ScriptList{.entries = {{kScript, "index"}}}.write(opts / (std::string(kRulesDir) + "autorules.slist"));
  velk::rw::ScriptRules{.rules = {{.id = 7, .flow_pattern = "^e\\|"}}}.write(
      opts / (std::string(kRulesDir) + "index.srule"));
}

// The base copy with its mapped copy; the update copy, newer, without one.
void write_both_copies(const LoaderOptsDir& opts) {
  write_common(opts);
  write_region_db(opts, velk_test::kBaseRules, 100, kOld);
  write_mapped_copy(opts, velk_test::kBaseRules, 101);
  write_region_db(opts, velk_test::kUpdateRules, 200, kNew);
}

// The base copy and its mapped copy alone.
void write_base(const LoaderOptsDir& opts) {
  write_common(opts);
  write_region_db(opts, velk_test::kBaseRules, 100, kOld);
  write_mapped_copy(opts, velk_test::kBaseRules, 101);
}

// Both flat files, the primary newer, over the base region copy.
void write_flat_files(const LoaderOptsDir& opts) {
  write_base(opts);
  write_flat(opts, "sigs/PA_RULES_VERSION/.rules.v2", 300, kNew);
  write_flat(opts, ".rules.v2", 301, kOld);
}

std::vector<Case> cases() {
  const auto installed = [](const LoaderOptsDir&) { return load_installed(); };
  const std::string dir = kRulesDir;
  return {
      {"update_rules", velk_test::kUpdateRules, write_both_copies, installed},
      {"base_rules", velk_test::kBaseRules, [](const LoaderOptsDir& o) {
         write_common(o);
         write_region_db(o, velk_test::kBaseRules, 100, kOld);
       }, installed},
      {"base_rulesdump", ".rulesdump", write_base, installed},
      {"update_rulesdump", "sigs/PA_RULES_VERSION/.rulesdump", [](const LoaderOptsDir& o) {
         write_both_copies(o);
         write_mapped_copy(o, velk_test::kUpdateRules, 201);
       }, installed},
      {"lock_file", velk_test::kLockFile, write_both_copies, installed},
      {"lock_file_explicit_dump", velk_test::kLockFile, write_both_copies, [](const LoaderOptsDir& o) {
         velk_load_opts opts{};
         const std::string path = o / velk_test::kBaseRules;
         opts.dump_path = path.c_str();
         return load_outcome(velk_make_global_copy(&opts));
       }},
      {"explicit_dump", "explicit.rules", [](const LoaderOptsDir& o) {
         write_both_copies(o);
         write_region_db(o, "explicit.rules", 400, kOld);
       }, [](const LoaderOptsDir& o) {
         velk_load_opts opts{};
         const std::string path = o / "explicit.rules";
         opts.dump_path = path.c_str();
         return load_outcome(velk_make_global_copy(&opts));
       }},
      {"flat_primary", "sigs/PA_RULES_VERSION/.rules.v2", write_flat_files, installed},
      {"flat_secondary", ".rules.v2", [](const LoaderOptsDir& o) {
         write_base(o);
         write_flat(o, ".rules.v2", 301, kOld);
       }, installed},
      {"rules_whitelist", "rules_whitelist", write_base, installed},
      {"app_whitelist", "applications/app_rules_whitelist", write_base,
       [](const LoaderOptsDir&) { return load_installed("app"); }},
      {"script_list", dir + "autorules.slist", [dir](const LoaderOptsDir& o) {
         write_base(o);
         std::filesystem::remove(o / (dir + "autorules.slistdump"));
       }, installed},
      {"script_list_mapped", dir + "autorules.slistdump", write_base, installed},
      {"script_rules", dir + "index.srule", [dir](const LoaderOptsDir& o) {
         write_base(o);
         std::filesystem::remove(o / (dir + "index.sruledump"));
       }, installed},
      {"script_rules_mapped", dir + "index.sruledump", write_base, installed},
      {"exclude_list", velk_exclude_list_file, [](const LoaderOptsDir& o) {
         velk::rw::write_exclude_list_file(o / velk_exclude_list_file, "^/tmp/");
       }, [](const LoaderOptsDir&) {
         velk_load_exclude_list(nullptr);
         return std::string(velk_exclude_list != nullptr ? "image" : "none");
       }},
      {"internal_config", "internal.conf", [](const LoaderOptsDir& o) {
         velk::rw::write_config_file(o / "internal.conf", {"key=value"});
       }, [](const LoaderOptsDir& o) {
         velk_read_internal_config((o / "internal.conf").c_str());
         const char* v = velk_get_config_key("key");
         return std::string(v != nullptr ? v : "(none)");
       }},
  };
}

// Runs read in a child and returns its outcome; "HUNG" when it has not
// answered within 20 seconds (the child is then killed). While the child
// is still alive after answering, *lock_taken says whether this process
// could take the exclusive lock on the lock file (true when there is none).
std::string read_in_child(const Case& c, const LoaderOptsDir& opts, bool* lock_taken) {
  int answer[2];
  int go[2];
  if (::pipe(answer) != 0 || ::pipe(go) != 0) return "pipe failed";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(answer[0]);
    ::close(go[1]);
    const std::string out = c.read(opts);
    (void)!::write(answer[1], out.data(), out.size());
    ::close(answer[1]);
    char b;
    (void)!::read(go[0], &b, 1);
    ::_exit(0);
  }
  ::close(answer[1]);
  ::close(go[0]);
  std::string out;
  pollfd p{answer[0], POLLIN, 0};
  bool hung = false;
  for (;;) {
    if (::poll(&p, 1, 20'000) <= 0) {
      hung = true;
      break;
    }
    char buf[512];
    const ssize_t n = ::read(answer[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  *lock_taken = true;
  const int fd = ::open((opts / velk_test::kLockFile).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    *lock_taken = ::fcntl(fd, F_SETLK, &fl) == 0;
  }
  if (fd >= 0) ::close(fd);
  if (hung) ::kill(pid, SIGKILL);
  ::close(go[1]);
  ::close(answer[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return hung ? "HUNG" : out;
}

TEST(NonRegularFiles, EveryReaderTreatsThemAsMissing) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string missing;
    {
      LoaderOptsDir opts;
      c.install(opts);
      std::filesystem::remove(opts / c.rel);
      bool lock_taken = false;
      missing = read_in_child(c, opts, &lock_taken);
      ASSERT_NE(missing, "HUNG");
    }
    for (NotAFile kind : velk_test::kNotAFile) {
      SCOPED_TRACE(velk_test::not_a_file_name(kind));
      LoaderOptsDir opts;
      c.install(opts);
      velk_test::make_not_a_file(kind, opts / c.rel);
      bool lock_taken = false;
      EXPECT_EQ(read_in_child(c, opts, &lock_taken), missing);
      EXPECT_TRUE(lock_taken) << "the reader still holds the lock file";
    }
  }
}

// The outcomes above differ from the intact files' in every case where the
// file matters: the table is not comparing two runs that read nothing.
TEST(NonRegularFiles, TheFilesOfTheTableAreRead) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    LoaderOptsDir opts;
    c.install(opts);
    bool lock_taken = false;
    const std::string intact = read_in_child(c, opts, &lock_taken);
    std::filesystem::remove(opts / c.rel);
    EXPECT_NE(read_in_child(c, opts, &lock_taken), intact);
  }
}

}  // namespace
