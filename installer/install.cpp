// Safe installation of a compiled rule set (see install.h).
//
// What a worker does with the files decides everything here. A worker loads
// without coordinating with the installer; it reads the live link
// ("current") once at the start of a load and takes every file of that load
// from the generation directory it names (util/opts.h): the main database
// and its mapped dump, the white-lists, the exclude list, the script list,
// and, possibly long after, each script's rule file when that script first
// asks. So the installer:
//
//   1. Stages. Every file of the new set is written into a staging
//      directory under "generations/" (same file system, so a rename moves
//      it into place atomically). The mapped dumps are built there from the
//      region dumps (the builder writes its destination in place, which is
//      only safe on a file nobody maps) and moved to an address bank
//      (below). Per-script rule files get names of their own for this
//      install ("<base>.<install id>.srule"), and the script list is
//      rewritten to name them, so that a host which opens the fixed names
//      of the root (below) never takes one set's list with another's file.
//      The rule source, when the compiled set carries one ("source/"), is
//      copied beside the files for status, diff and the tests of a later
//      install.
//   2. Checks, in a child process, before anything live is touched: every
//      staged file gets the engine's complete check of its form, and every
//      mapped dump is compared with its region dump (verify_staged_file),
//      the whole staged directory is loaded through the engine's own loader,
//      and the caller's check_staged runs. A crash there costs the child only.
//   3. Publishes: the staging directory is renamed to "generations/<id>"
//      (no worker looks there yet), and a new link "current" ->
//      "generations/<id>" is renamed over the old one. That rename is the
//      switch, for every reader at once: a load that read the link before
//      it takes the old set whole, one that reads it after takes the new
//      set whole. Nothing of a published generation is ever written again
//      (a rollback only moves the exclude list's time on, see below), so no
//      worker's mapping or half-done load changes under it.
//
// Everything before the switch happens in staging, so a failure or a kill
// there leaves the live set as it was; a failed install removes its staging
// directory (the next install removes any a killed one left), so the space
// it took is given back.
//
// The root keeps, beside "current" and "generations/", one name per
// installed file or folder of the fixed layout (".rules", ".rulesdump",
// ".rules.v2", "rules_whitelist", "pd-combined-compiled", "sigs",
// "applications", "phpvelk.compiled.rules"), each a link "X" ->
// "current/X": the host's change detection and any program that opens the
// fixed paths still find the live files there. They are made once and
// never need to change.
//
// An installation laid out by an earlier installer (its files directly in
// the root, no "current") is taken over by the first install: before the
// switch its files are hard-linked into a generation of their own, just
// older than the new one (so it is the rollback target); after the switch
// each root name is replaced by its link. Loads of this engine read
// "current" first and so switch in one step; the root names change one by
// one after it, which only a host that opens them itself can see.
//
// Times inside a generation: every main file (both ".rules" copies, both
// ".rules.v2" copies, their mapped dumps) gets the same second, so the
// signature-update copy wins its tie with the base copy and a mapped dump is
// never older than its ".rules". The exclude list gets a time later, to the
// nanosecond, than the live one's, since the engine takes it again only
// then.
//
// Old generations. The live one, and the newest one older than it (the
// rollback target), always stay. Any other is removed by the first install
// (or rollback) that finds it retired for longer than the grace period: a
// worker that loaded it may still open its per-script rule files or
// restore its ".rules". A generation's retirement time is its directory's
// modification time, set when it stops being live (the directory is never
// written after publication, so nothing else moves it).
//
// The exclusive lock on ".velk-lock" (created once, never replaced: the
// lock lives on its inode) is held around the switch and the root names:
// the workers of an earlier engine restore the root's ".rules" under the
// shared lock, and the switch costs one rename, so it is held for
// microseconds.
//
// Address banks. A mapped dump loads only at its recorded address. The
// dumps of one install are laid out one after another in a bank of 1 TiB
// at 0x3e0000000000 or 0x3f0000000000: below every range the kernel hands
// out on its own on x86-64 (the mmap area, shared libraries and thread
// stacks grow down from below the stack near 0x7fff..., a PIE program and
// its heap sit from 0x55... up, both moved by at most a few TiB; a PHP 8.2
// worker with opcache keeps its JIT buffer beside its binary), and above
// the shadow memory of the address sanitizer (which ends at 0x10007fff7fff)
// and below its allocator (0x600000000000). Installs alternate between the
// two banks, so a worker still holding the live set's dumps never has them
// in the way of the new ones (one still holding those of the set before
// that may, and then restores instead). The builder maps its destination
// where the system likes, so each dump is moved afterwards: the region
// dump's relocation records name every pointer word, and each is set for
// the bank address (build_mapped_dump).
//
// Installs into one root are serialised by a flock on the root directory
// (independent of the workers' fcntl locks), which also makes any staging
// directory found there the leftover of a dead install.

#include "installer/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "flatdb/flatdb.h"
#include "include/velk/flatdb.h"
#include "include/velk/loader.h"
#include "include/velk/whitelist.h"
#include "installer/install_files.h"
#include "ruledb/script_rules.h"
#include "rulewriter/script_rules_writer.h"
#include "util/opts.h"

namespace velk::install {

namespace {

using namespace detail;

// ---- Names and constants ------------------------------------------------------

constexpr char kUpdateDir[] = "sigs/PA_RULES_VERSION";
constexpr char kRules[] = ".rules";
constexpr char kFlat[] = ".rules.v2";
constexpr char kMapped[] = "dump";  // ".rules" + "dump", ".srule" + "dump", ...
constexpr char kLockFile[] = ".velk-lock";
constexpr char kWhitelist[] = "rules_whitelist";
constexpr char kAppsDir[] = "applications";
constexpr char kAppSuffix[] = "_rules_whitelist";
constexpr char kExcludeList[] = "pd-combined-compiled";
constexpr char kScriptsDir[] = "phpvelk.compiled.rules";
constexpr char kList[] = "autorules.slist";
constexpr char kScriptRules[] = ".srule";
constexpr char kStagingPrefix[] = ".staging-";
constexpr char kSourceDir[] = "source";
constexpr char kLiveLink[] = "current";
constexpr char kGenerations[] = "generations";
constexpr char kWasLive[] = ".was-live";  // in a generation that was live once

// The root's names of the fixed layout, each a link into "current".
const char* const kRootNames[] = {".rules",          ".rulesdump", ".rules.v2",    "rules_whitelist",
                                  "pd-combined-compiled", "sigs", "applications", "phpvelk.compiled.rules"};

constexpr uint64_t kBankBase[2] = {0x3e0000000000, 0x3f0000000000};
constexpr uint64_t kBankSize = uint64_t{1} << 40;
// Each dump starts on a 64 KiB boundary with at least 64 KiB of unmapped
// space after it, so that no dump's pages touch the next one's.
constexpr uint64_t kSlotAlign = uint64_t{1} << 16;

std::string up_rel(const char* name) { return std::string(kUpdateDir) + "/" + name; }
std::string scripts_rel(const std::string& name) { return std::string(kScriptsDir) + "/" + name; }

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// ---- Steps --------------------------------------------------------------------

class Steps {
 public:
  explicit Steps(const Options& o) : o_(o) {}
  // Runs before every step: reports it, and fails it when the test seam
  // says so.
  void at(const std::string& step) const {
    if (o_.verbose) std::fprintf(stderr, "velk install: %s\n", step.c_str());
    if (o_.fail_step) {
      if (const int err = o_.fail_step(step)) fail_errno(step, "failed on purpose", err);
    }
  }

 private:
  const Options& o_;
};

// ---- The new installation ----------------------------------------------------

// One staged file: its place relative to the set's directory and how it is
// checked.
struct StagedFile {
  std::string rel;
  FileKind kind;
  std::string dump_rel;  // mapped dumps: the region dump they were built from
};

// One pair of copies that the loader chooses between by time: the one that
// wins ties (the signature-update ".rules", the primary ".rules.v2") and the
// other (the base copy, the secondary).
struct Family {
  std::string winner_rel;
  std::string other_rel;
  bool mapped = false;  // region dumps: each copy has its mapped dump beside it
  bool new_winner = false;
  bool new_other = false;
  bool any_new() const { return new_winner || new_other; }
};

struct Plan {
  std::string compiled;
  std::string root;
  std::string staging;
  std::string gen;      // this install's id: its generation's name, and a suffix of per-script file names
  std::string gen_dir;  // root/generations/<gen>
  Family region{up_rel(kRules), kRules, true};
  Family flat{up_rel(kFlat), kFlat, false};
  bool whitelist = false;
  std::vector<std::string> apps;  // file names in applications/
  bool exclude_list = false;
  bool list = false;
  bool source = false;
  ListEntries entries;                          // the new list, with the new base names
  std::map<std::string, std::string> renamed;   // old base -> new base
  std::set<std::string> new_bases;              // every new base that has files
  std::vector<StagedFile> files;                // in checking order
  int bank = 0;
};

bool input_file(const Plan& p, const std::string& rel) {
  struct stat st;
  return ::stat((p.compiled + "/" + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A base name is a plain file name: the loader puts it after the directory.
bool plain_base(const std::string& b) {
  return !b.empty() && b != "." && b != ".." && b.find('/') == std::string::npos &&
         b.find('\0') == std::string::npos;
}

void find_input(Plan& p, const Steps& steps) {
  steps.at("read the compiled set");
  if (!is_dir(p.compiled)) throw StepError("read the compiled set", p.compiled + " is not a directory");
  p.region.new_winner = input_file(p, p.region.winner_rel);
  p.region.new_other = input_file(p, p.region.other_rel);
  p.flat.new_winner = input_file(p, p.flat.winner_rel);
  p.flat.new_other = input_file(p, p.flat.other_rel);
  if (!p.region.any_new() && !p.flat.any_new())
    throw StepError("read the compiled set", p.compiled + " holds neither a .rules nor a .rules.v2");
  p.whitelist = input_file(p, kWhitelist);
  p.exclude_list = input_file(p, kExcludeList);
  if (DIR* d = ::opendir((p.compiled + "/" + kAppsDir).c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.ends_with(kAppSuffix) && input_file(p, std::string(kAppsDir) + "/" + name))
        p.apps.push_back(name);
    }
    ::closedir(d);
    std::sort(p.apps.begin(), p.apps.end());
  }

  p.list = input_file(p, scripts_rel(kList));
  if (!p.list && input_file(p, scripts_rel(std::string(kList) + kMapped)))
    throw StepError("read the compiled set", "the script list has a mapped dump but no " + scripts_rel(kList));
  if (!p.list) return;
  ListEntries entries;
  if (!read_script_list(p.compiled + "/" + scripts_rel(kList), &entries))
    throw StepError("read the script list", scripts_rel(kList) + " does not restore to a script list");
  const size_t room = VELK_PATH_MAX - 1 - (p.gen_dir.size() + 1 + sizeof kScriptsDir + sizeof kScriptRules + sizeof kMapped);
  for (auto& [script, base] : entries) {
    if (base) {
      if (!plain_base(*base))
        throw StepError("read the script list", "script " + script + ": the base name \"" + *base + "\" is not a plain file name");
      auto it = p.renamed.find(*base);
      if (it == p.renamed.end()) {
        const std::string renamed = *base + "." + p.gen;
        if (renamed.size() > room)
          throw StepError("read the script list", "the base name " + *base + " is too long for a path");
        it = p.renamed.emplace(*base, renamed).first;
      }
      base = it->second;
    }
    p.entries.emplace_back(script, base);
  }
}

// ---- Generations ----------------------------------------------------------------

// now, or a nanosecond after path's time when that is not earlier.
timespec later_than(const std::string& path, timespec now) {
  const timespec old = mtime_of(path);
  if (old.tv_sec < now.tv_sec || (old.tv_sec == now.tv_sec && old.tv_nsec < now.tv_nsec)) return now;
  timespec t = old;
  if (++t.tv_nsec == 1000000000) {
    t.tv_nsec = 0;
    ++t.tv_sec;
  }
  return t;
}

std::string gens_dir(const std::string& root) { return root + "/" + kGenerations; }

// A generation's name as this installer gives it: 16 hexadecimal digits
// (the install's time in nanoseconds), so names sort as installs happened.
bool generation_name(const std::string& name) {
  return name.size() == 16 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Every generation of root, oldest first.
std::vector<std::string> generations_of(const std::string& root) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(gens_dir(root).c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (generation_name(name) && is_dir(gens_dir(root) + "/" + name)) out.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The generation "current" names, "" when there is no such link (or it
// names something else).
std::string live_generation(const std::string& root) {
  char buf[256];
  const ssize_t n = ::readlink((root + "/" + kLiveLink).c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  const std::string target(buf, static_cast<size_t>(n));
  const std::string prefix = std::string(kGenerations) + "/";
  if (target.compare(0, prefix.size(), prefix) != 0) return "";
  const std::string name = target.substr(prefix.size());
  return generation_name(name) ? name : "";
}

// The directory of the live set: the live generation, or the root itself
// for a layout without generations.
std::string live_set_dir(const std::string& root) {
  const std::string g = live_generation(root);
  return g.empty() ? root : gens_dir(root) + "/" + g;
}

// A new id: now in nanoseconds, and later than every generation there is
// (a clock set back must not make the new set sort before the live one).
std::string new_generation_id(const std::string& root) {
  timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  uint64_t v = static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
  const std::vector<std::string> gens = generations_of(root);
  if (!gens.empty()) v = std::max<uint64_t>(v, std::stoull(gens.back(), nullptr, 16) + 2);
  return hex16(v);
}

// Which bank the live mapped dumps use, or -1.
int live_bank(const std::string& set_dir) {
  for (const std::string& rel : {std::string(kRules) + kMapped, up_rel(kRules) + kMapped, scripts_rel(kList) + kMapped}) {
    const uint64_t at = mapped_address(set_dir + "/" + rel);
    for (int b = 0; b < 2; ++b)
      if (at >= kBankBase[b] && at < kBankBase[b] + kBankSize) return b;
  }
  return -1;
}

void warn(const std::string& what) { std::fprintf(stderr, "velk install: warning: %s\n", what.c_str()); }

// The exclusive record lock on the root's ".velk-lock", held around the
// switch. The lock file is created once and never replaced (a worker's
// lock lives on its inode); anything but a regular file there is refused.
class WorkerLock {
 public:
  WorkerLock(const std::string& root, const Options& o, const Steps& steps) : o_(o), steps_(steps), path_(root + "/" + kLockFile) {}
  ~WorkerLock() { unlock(); }
  WorkerLock(const WorkerLock&) = delete;
  WorkerLock& operator=(const WorkerLock&) = delete;

  void lock() {
    {
      const std::string step = "open " + std::string(kLockFile);
      steps_.at(step);
      // Non-blocking: a FIFO put there must not hang the install in open.
      fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd_ < 0 && errno == ENOENT) {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        created_ = fd_ >= 0;
        // Every worker opens it to read, whatever the installer's umask.
        if (fd_ >= 0 && ::fchmod(fd_, 0644) != 0) fail_errno(step, "cannot set the mode of " + path_, errno);
      }
      if (fd_ < 0 && (errno == EISDIR || errno == ELOOP || errno == ENXIO))
        throw StepError(step, path_ + " is " + (errno == EISDIR ? "a directory" : errno == ELOOP ? "a symbolic link" : "a socket") +
                                  ", not a regular file: the workers cannot lock it; remove it and install again");
      if (fd_ < 0) fail_errno(step, "cannot open " + path_, errno);
      struct stat st;
      if (::fstat(fd_, &st) != 0) fail_errno(step, "cannot examine " + path_, errno);
      if (!S_ISREG(st.st_mode)) {
        const char* what = S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISSOCK(st.st_mode) ? "a socket" : S_ISDIR(st.st_mode) ? "a directory" : "not a regular file";
        throw StepError(step, path_ + " is " + what +
                                  ", not a regular file: the workers cannot lock it; remove it and install again");
      }
    }
    const std::string step = "lock " + std::string(kLockFile);
    steps_.at(step);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    const auto t0 = Clock::now();
    if (o_.lock_timeout_ms <= 0) {
      while (::fcntl(fd_, F_SETLKW, &fl) != 0) {
        if (errno != EINTR) fail_errno(step, "cannot lock " + path_, errno);
      }
    } else {
      // Polled: a timed wait on a record lock needs a signal, which a library
      // must not take over.
      const auto deadline = t0 + std::chrono::milliseconds(o_.lock_timeout_ms);
      while (::fcntl(fd_, F_SETLK, &fl) != 0) {
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) fail_errno(step, "cannot lock " + path_, errno);
        if (Clock::now() >= deadline)
          throw StepError(step, "workers held " + path_ + " for more than " + std::to_string(o_.lock_timeout_ms) + " ms");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    locked_ = true;
    locked_at_ = Clock::now();
    wait_ms += std::chrono::duration<double, std::milli>(locked_at_ - t0).count();
  }

  void unlock() {
    if (locked_) {
      struct flock fl {};
      fl.l_type = F_UNLCK;
      fl.l_whence = SEEK_SET;
      ::fcntl(fd_, F_SETLK, &fl);
      locked_ = false;
      hold_ms += ms_since(locked_at_);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // This install made the lock file (none was there).
  bool created() const { return created_; }

  double wait_ms = 0;
  double hold_ms = 0;

 private:
  bool created_ = false;
  const Options& o_;
  const Steps& steps_;
  std::string path_;
  int fd_ = -1;
  bool locked_ = false;
  Clock::time_point locked_at_{};
};

// Makes generation gen live: a new link renamed over "current", and the
// root synced. The one step that switches the set.
void switch_to(const std::string& root, const std::string& gen, const Steps& steps) {
  const std::string step = "switch " + std::string(kLiveLink) + " to " + gen;
  steps.at(step);
  const std::string tmp = root + "/." + kLiveLink + "-" + gen;
  ::unlink(tmp.c_str());
  if (::symlink((std::string(kGenerations) + "/" + gen).c_str(), tmp.c_str()) != 0)
    fail_errno(step, "cannot create the link " + tmp, errno);
  if (::rename(tmp.c_str(), (root + "/" + kLiveLink).c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail_errno(step, "cannot rename " + tmp + " to " + root + "/" + kLiveLink, err);
  }
  fsync_path(step, root);
}

// Makes the directory to (0755, whatever the umask) for a copy of from, and
// returns the names in from, "." and ".." left out, and with skip_staging
// the staging directories of an install in progress too.
std::vector<std::string> make_dir_for(const std::string& step, const std::string& from,
                                      const std::string& to, bool skip_staging) {
  if (::mkdir(to.c_str(), 0755) != 0 || ::chmod(to.c_str(), 0755) != 0)
    fail_errno(step, "cannot create the directory " + to, errno);
  DIR* d = ::opendir(from.c_str());
  if (d == nullptr) fail_errno(step, "cannot read " + from, errno);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (skip_staging && name.compare(0, sizeof kStagingPrefix - 1, kStagingPrefix) == 0) continue;
    names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// Hard-links every regular file below from into to (directories made).
void link_tree(const std::string& step, const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    if (::link(from.c_str(), to.c_str()) != 0) fail_errno(step, "cannot link " + from + " as " + to, errno);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  for (const std::string& name : make_dir_for(step, from, to, true))
    link_tree(step, from + "/" + name, to + "/" + name);
}

// True when root holds an installation of the layout without generations:
// a main file of its own in the root (not a link into "current").
bool legacy_layout(const std::string& root) {
  if (!live_generation(root).empty()) return false;
  for (const std::string& rel : {std::string(kRules), std::string(kFlat), up_rel(kRules), up_rel(kFlat)}) {
    struct stat st;
    if (::lstat((root + "/" + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

// Takes the files of an installation without generations into generation
// gen, by hard links (same inodes, no copy), so that it stays the rollback
// target. Before the switch; its files stay where they are until then.
void capture_legacy(const std::string& root, const std::string& gen, const Steps& steps) {
  const std::string step = "keep the installed set as generation " + gen;
  steps.at(step);
  const std::string tmp = gens_dir(root) + "/" + kStagingPrefix + "legacy-" + std::to_string(::getpid());
  remove_tree(tmp);
  try {
    if (::mkdir(tmp.c_str(), 0755) != 0 || ::chmod(tmp.c_str(), 0755) != 0)
      fail_errno(step, "cannot create the directory " + tmp, errno);
    for (const char* name : kRootNames) link_tree(step, root + "/" + name, tmp + "/" + name);
    if (::rename(tmp.c_str(), (gens_dir(root) + "/" + gen).c_str()) != 0)
      fail_errno(step, "cannot rename " + tmp, errno);
  } catch (...) {
    remove_tree(tmp);
    throw;
  }
}

// Makes every root name of the fixed layout a link into "current". A file
// is replaced by one rename; a directory (left by the layout without
// generations) is moved aside first and removed. Failures are warnings:
// the engine reads "current" itself.
void make_root_links(const std::string& root) {
  for (const char* name : kRootNames) {
    const std::string path = root + "/" + name;
    const std::string target = std::string(kLiveLink) + "/" + name;
    char buf[256];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == target) continue;
    const std::string tmp = root + "/.link-" + name;
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) {
      warn("cannot create the link " + tmp + ": " + std::strerror(errno));
      continue;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const std::string aside = gens_dir(root) + "/" + kStagingPrefix + "old-" + name;
      remove_tree(aside);
      if (::rename(path.c_str(), aside.c_str()) != 0) {
        warn("cannot move " + path + " aside: " + std::strerror(errno));
        ::unlink(tmp.c_str());
        continue;
      }
      remove_tree(aside);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      warn("cannot rename " + tmp + " to " + path + ": " + std::strerror(errno));
      ::unlink(tmp.c_str());
    }
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Marks generation gen retired now: a file ".was-live" in it (a
// generation that never went live, the leftover of an install killed
// between its publication and the switch, has none) and its directory's
// time. Neither is ever read by a worker.
void retire(const std::string& root, const std::string& gen) {
  if (gen.empty()) return;
  const std::string dir = gens_dir(root) + "/" + gen;
  const int fd = ::open((dir + "/" + kWasLive).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)::fchmod(fd, 0644);  // as every file of a generation, whatever the umask
    ::close(fd);
  } else {
    warn("cannot mark generation " + gen + " retired: " + std::strerror(errno));
  }
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  try {
    set_mtime("retire generation " + gen, dir, now);
  } catch (const StepError& e) {
    warn(e.what());
  }
}

bool was_live(const std::string& root, const std::string& gen) {
  return exists(gens_dir(root) + "/" + gen + "/" + kWasLive);
}

// The generation a rollback goes to: the one that was live last before the
// live one (the most recently retired); "" when there is none. After a
// rollback that is the set rolled back from, so a second rollback undoes
// the first.
std::string previous_generation(const std::string& root, const std::string& live) {
  if (live.empty()) return "";
  std::string prev;
  timespec prev_time{0, 0};
  for (const std::string& g : generations_of(root)) {
    if (g == live || !was_live(root, g)) continue;
    const timespec t = mtime_of(gens_dir(root) + "/" + g);
    if (prev.empty() || t.tv_sec > prev_time.tv_sec || (t.tv_sec == prev_time.tv_sec && t.tv_nsec >= prev_time.tv_nsec)) {
      prev = g;
      prev_time = t;
    }
  }
  return prev;
}

// True for the names this installer gives its staging directories:
// ".staging-<pid>-<n>" (and ".staging-legacy-<pid>", ".staging-old-<name>").
bool staging_name(const std::string& name) { return name.compare(0, sizeof kStagingPrefix - 1, kStagingPrefix) == 0; }

// Removes what no reader needs any more: staging directories of installs
// that died (installs into one root never overlap, so any but own), and
// generations other than the live one and the rollback target retired for
// longer than the grace period.
void prune(const std::string& root, const std::string& own_staging, int grace_seconds) {
  const std::string live = live_generation(root);
  const std::string prev = previous_generation(root, live);
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::vector<std::string> dead;
  if (DIR* d = ::opendir(gens_dir(root).c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      const std::string path = gens_dir(root) + "/" + name;
      if (staging_name(name) && path != own_staging) dead.push_back(path);
      if (generation_name(name) && name != live && name != prev && !live.empty() &&
          mtime_of(path).tv_sec + grace_seconds <= now.tv_sec)
        dead.push_back(path);
    }
    ::closedir(d);
  }
  // The layout without generations staged in the root itself.
  if (DIR* d = ::opendir(root.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (staging_name(name)) dead.push_back(root + "/" + name);
    }
    ::closedir(d);
  }
  for (const std::string& path : dead) remove_tree(path);
}

// ---- Staging ------------------------------------------------------------------

// Removes the staging directory on every way out (after a publish it names
// nothing).
struct Staging {
  explicit Staging(const Plan& p) : p_(p) {}
  ~Staging() { remove_tree(p_.staging); }

 private:
  const Plan& p_;
};

// Copies the tree below from into to (new directories and files).
void copy_tree(const std::string& step, const std::string& from, const std::string& to) {
  for (const std::string& name : make_dir_for(step, from, to, false)) {
    const std::string f = from + "/" + name, t = to + "/" + name;
    struct stat st;
    if (::lstat(f.c_str(), &st) != 0) fail_errno(step, "cannot examine " + f, errno);
    if (S_ISDIR(st.st_mode)) copy_tree(step, f, t);
    else if (S_ISREG(st.st_mode)) copy_file(step, f, t);
    // Anything else (a link, a device) is not part of a rule source.
  }
}

void stage(Plan& p, const Steps& steps) {
  std::vector<std::string> dirs;
  auto staged = [&](const std::string& rel) { return p.staging + "/" + rel; };
  auto copy_in = [&](const std::string& rel, FileKind kind) {
    const std::string step = "stage " + rel;
    steps.at(step);
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos) make_dirs(step, p.staging, rel.substr(0, slash), &dirs);
    copy_file(step, p.compiled + "/" + rel, staged(rel));
    p.files.push_back({rel, kind, {}});
  };

  // The engine's loader in the checking child restores under a lock file of
  // the staged root; the workers never use this one (theirs is the root's).
  steps.at("stage " + std::string(kLockFile));
  write_new_file("stage " + std::string(kLockFile), staged(kLockFile), "");

  for (Family* f : {&p.region, &p.flat}) {
    const FileKind kind = f->mapped ? FileKind::rule_db : FileKind::flat_db;
    if (f->new_winner) copy_in(f->winner_rel, kind);
    if (f->new_other) copy_in(f->other_rel, kind);
  }
  if (p.whitelist) copy_in(kWhitelist, FileKind::whitelist);
  for (const std::string& app : p.apps) copy_in(std::string(kAppsDir) + "/" + app, FileKind::whitelist);
  if (p.exclude_list) copy_in(kExcludeList, FileKind::exclude_list);

  if (p.list) {
    for (const auto& [old_base, new_base] : p.renamed) {
      const std::string from = scripts_rel(old_base + kScriptRules);
      if (!input_file(p, from)) continue;  // listed without files: the worker finds none, as before
      const std::string rel = scripts_rel(new_base + kScriptRules);
      const std::string step = "stage " + rel;
      steps.at(step);
      make_dirs(step, p.staging, kScriptsDir, &dirs);
      copy_file(step, p.compiled + "/" + from, staged(rel));
      p.files.push_back({rel, FileKind::script_rules, {}});
      p.new_bases.insert(new_base);
    }
    const std::string rel = scripts_rel(kList);
    const std::string step = "stage " + rel;
    steps.at(step);
    make_dirs(step, p.staging, kScriptsDir, &dirs);
    try {
      velk::rw::ScriptList{.entries = p.entries}.write_dump(staged(rel));
    } catch (const std::exception& e) {
      throw StepError(step, e.what());
    }
    // Every worker reads it, whatever the installer's umask.
    if (::chmod(staged(rel).c_str(), 0644) != 0) fail_errno(step, "cannot set the mode of " + staged(rel), errno);
    fsync_path(step, staged(rel));
    p.files.push_back({rel, FileKind::script_list, {}});
  }

  // Mapped dumps of every region dump, laid out in this install's bank.
  uint64_t next = kBankBase[p.bank];
  const size_t region_files = p.files.size();
  for (size_t i = 0; i < region_files; ++i) {
    const StagedFile f = p.files[i];
    if (f.kind != FileKind::rule_db && f.kind != FileKind::script_rules && f.kind != FileKind::script_list) continue;
    const std::string rel = f.rel + kMapped;
    const std::string step = "build " + rel;
    steps.at(step);
    const uint64_t len = mapped_length(staged(f.rel));
    if (len == 0) throw StepError(step, f.rel + " is not a sound region dump (damaged or cut short)");
    const uint64_t end = next + (len + kSlotAlign - 1) / kSlotAlign * kSlotAlign + kSlotAlign;
    if (end > kBankBase[p.bank] + kBankSize) throw StepError(step, "the mapped dumps do not fit in one address bank");
    build_mapped_dump(step, staged(f.rel), staged(rel), next);
    p.files.push_back({rel, FileKind::mapped_dump, f.rel});
    next = end;
  }

  if (p.source) {
    const std::string step = "stage " + std::string(kSourceDir);
    steps.at(step);
    copy_tree(step, p.compiled + "/" + kSourceDir, staged(kSourceDir));
  }
}

// Times (see the top of the file): one second for every main file, and
// for the exclude list a time later than the live one's.
void set_times(const Plan& p, const Steps& steps, const std::string& live_set) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec main_time{now.tv_sec, 0};
  for (const StagedFile& f : p.files) {
    if (f.kind != FileKind::rule_db && f.kind != FileKind::flat_db &&
        !(f.kind == FileKind::mapped_dump && (f.dump_rel == kRules || f.dump_rel == up_rel(kRules))))
      continue;
    const std::string step = "set the time of " + f.rel;
    steps.at(step);
    set_mtime(step, p.staging + "/" + f.rel, main_time);
  }
  if (p.exclude_list) {
    const std::string step = "set the time of " + std::string(kExcludeList);
    steps.at(step);
    set_mtime(step, p.staging + "/" + kExcludeList, later_than(live_set + "/" + kExcludeList, now));
  }
}

// ---- Check in a child process ---------------------------------------------------

// What the child checks; "" when everything is sound, else why not.
std::string check_staged_root(const Plan& p, const Options& o) {
  for (const StagedFile& f : p.files) {
    // The per-file check. Every staged file passes through this one call,
    // and nothing else checks a single file: a fuller check of one
    // installed file belongs here.
    const std::string why =
        verify_staged_file(p.staging + "/" + f.rel, f.kind, f.dump_rel.empty() ? "" : p.staging + "/" + f.dump_rel);
    if (!why.empty()) return "staged " + f.rel + " " + why;
  }

  // The whole staged directory through the engine's loader, as a worker
  // loads the live one (the flat database from its default places in it).
  velk_set_opts_dir(p.staging.c_str());
  velk_pd_paths[0] = nullptr;
  velk_pd_paths[1] = nullptr;
  const int32_t loaded = velk_make_global_copy(nullptr);
  std::string why;
  if (loaded != VELK_LOAD_OK) why = "the staged installation does not load (loader result " + std::to_string(loaded) + ")";
  if (why.empty() && p.list && velk_script_list == nullptr) why = "the staged script list does not load";
  if (why.empty() && p.list) {
    for (const auto& [script, base] : p.entries) {
      if (!base || p.new_bases.count(*base) == 0) continue;
      if (velk_get_script_rules(script.c_str(), script.c_str()) == nullptr) {
        why = "the rules of script " + script + " do not load through the staged list";
        break;
      }
    }
  }
  velk_free_global_copy();
  // With a flat database the loader never reaches the region dump: load
  // that too, as a worker that cannot use the flat form would.
  if (why.empty() && p.flat.any_new() && p.region.any_new()) {
    const std::string rules = p.staging + "/" + (p.region.new_winner ? p.region.winner_rel : p.region.other_rel);
    const velk_load_opts opts{rules.c_str(), nullptr};
    const int32_t r = velk_make_global_copy(&opts);
    if (r != VELK_LOAD_OK) why = "the staged " + rules + " does not load (loader result " + std::to_string(r) + ")";
    velk_free_global_copy();
  }
  velk_free_wl_buffer();
  if (!why.empty()) return why;

  if (o.check_staged) {
    std::string refused;
    if (!o.check_staged(p.staging, &refused)) return refused.empty() ? "the caller's check refused it" : refused;
  }
  return "";
}

void check_in_child(const Plan& p, const Options& o, const Steps& steps) {
  const std::string step = "check the staged files";
  steps.at(step);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail_errno(step, "cannot make a pipe", errno);
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    fail_errno(step, "cannot start the checking process", err);
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string why;
    try {
      why = check_staged_root(p, o);
    } catch (const std::exception& e) {
      why = e.what();
    }
    size_t off = 0;
    while (off < why.size()) {
      const ssize_t w = ::write(fds[1], why.data() + off, why.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    std::fflush(nullptr);
    ::_exit(why.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string why;
  char buf[512];
  for (;;) {
    const ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    why.append(buf, static_cast<size_t>(r));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail_errno(step, "cannot wait for the checking process", errno);
  }
  if (WIFSIGNALED(status)) throw StepError(step, "the checking process died of signal " + std::to_string(WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw StepError(step, why.empty() ? "refused" : why);
}

// The flock that serialises installs into one root.
class RootLock {
 public:
  explicit RootLock(const std::string& root) : fd_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~RootLock() {
    if (fd_ >= 0) ::close(fd_);  // also drops the flock
  }
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  void take(const std::string& step) {
    if (fd_ < 0) fail_errno(step, "cannot open the root", errno);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) fail_errno(step, "cannot lock the root against other installs", errno);
    }
  }

 private:
  int fd_;
};

std::atomic<unsigned> staging_counter{0};

// Root as given, without trailing slashes.
std::string clean_root(const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

int install_into(Plan& p, const Options& o, Clock::time_point t0);

int install(const std::string& compiled_dir, const Options& o) {
  const auto t0 = Clock::now();
  Steps steps(o);
  Plan p;
  p.compiled = compiled_dir;
  p.root = clean_root(o.root);

  // A root that is not there yet is made (its parent must exist) and, should
  // the install fail, removed again.
  if (!p.root.empty() && !exists(p.root)) {
    steps.at("create the root");
    if (::mkdir(p.root.c_str(), 0755) != 0 || ::chmod(p.root.c_str(), 0755) != 0)
      fail_errno("create the root", "cannot create " + p.root, errno);
    try {
      return install_into(p, o, t0);
    } catch (...) {
      remove_tree(gens_dir(p.root));
      ::unlink((p.root + "/" + kLockFile).c_str());
      ::rmdir(p.root.c_str());
      throw;
    }
  }
  return install_into(p, o, t0);
}

int install_into(Plan& p, const Options& o, Clock::time_point t0) {
  Steps steps(o);
  steps.at("open the root");
  if (p.root.empty() || !is_dir(p.root)) throw StepError("open the root", "\"" + o.root + "\" is not a directory");
  RootLock root_lock(p.root);
  root_lock.take("open the root");

  const std::string live_before = live_generation(p.root);
  const bool legacy = legacy_layout(p.root);
  p.gen = new_generation_id(p.root);
  p.gen_dir = gens_dir(p.root) + "/" + p.gen;
  find_input(p, steps);
  p.source = is_dir(p.compiled + "/" + kSourceDir);
  const std::string live_set = live_set_dir(p.root);
  p.bank = live_bank(live_set) == 0 ? 1 : 0;

  const auto t_stage = Clock::now();
  bool made_gens = false;
  {
    const std::string step = "create the staging directory";
    steps.at(step);
    made_gens = !exists(gens_dir(p.root));
    if (made_gens && (::mkdir(gens_dir(p.root).c_str(), 0755) != 0 || ::chmod(gens_dir(p.root).c_str(), 0755) != 0))
      fail_errno(step, "cannot create " + gens_dir(p.root), errno);
    p.staging = gens_dir(p.root) + "/" + kStagingPrefix + std::to_string(::getpid()) + "-" + std::to_string(staging_counter++);
    if (::mkdir(p.staging.c_str(), 0755) != 0 || ::chmod(p.staging.c_str(), 0755) != 0) {
      const int err = errno;
      if (made_gens) ::rmdir(gens_dir(p.root).c_str());
      fail_errno(step, "cannot create " + p.staging, err);
    }
  }
  Staging staging(p);
  double stage_ms = 0, check_ms = 0;
  try {
    stage(p, steps);
    set_times(p, steps, live_set);
    stage_ms = ms_since(t_stage);
    const auto t_check = Clock::now();
    check_in_child(p, o, steps);
    check_ms = ms_since(t_check);
  } catch (...) {
    // What was staged is given back before the error is told (a full disk
    // gets its space back), and a generations directory made for it goes.
    remove_tree(p.staging);
    if (made_gens) ::rmdir(gens_dir(p.root).c_str());
    throw;
  }

  // The set before this install stays as the rollback target.
  std::string legacy_gen;
  WorkerLock lock(p.root, o, steps);
  // Until the switch, every failure puts the root back as it was: the new
  // (and the captured) generation go, with what this install created.
  auto undo = [&] {
    lock.unlock();
    remove_tree(p.staging);
    remove_tree(p.gen_dir);
    if (!legacy_gen.empty()) remove_tree(gens_dir(p.root) + "/" + legacy_gen);
    if (made_gens) ::rmdir(gens_dir(p.root).c_str());
    if (lock.created()) ::unlink((p.root + "/" + kLockFile).c_str());
  };
  try {
    if (legacy) {
      legacy_gen = hex16(std::stoull(p.gen, nullptr, 16) - 1);
      capture_legacy(p.root, legacy_gen, steps);
    }
    const std::string step = "publish generation " + p.gen;
    steps.at(step);
    if (::rename(p.staging.c_str(), p.gen_dir.c_str()) != 0)
      fail_errno(step, "cannot rename " + p.staging + " to " + p.gen_dir, errno);
    fsync_path(step, gens_dir(p.root));
    lock.lock();
    switch_to(p.root, p.gen, steps);
  } catch (...) {
    undo();
    throw;
  }
  make_root_links(p.root);
  lock.unlock();

  retire(p.root, live_before.empty() ? legacy_gen : live_before);
  prune(p.root, p.staging, o.grace_seconds);
  if (o.report != nullptr) {
    Report report;
    report.stage_ms = stage_ms;
    report.check_ms = check_ms;
    report.lock_wait_ms = lock.wait_ms;
    report.lock_hold_ms = lock.hold_ms;
    report.files = static_cast<int>(p.files.size());
    report.bank = kBankBase[p.bank];
    report.generation = p.gen;
    report.total_ms = ms_since(t0);
    *o.report = report;
  }
  return 0;
}

int roll_back(const Options& o, std::string* to) {
  Steps steps(o);
  const std::string root = clean_root(o.root);
  steps.at("open the root");
  if (root.empty() || !is_dir(root)) throw StepError("open the root", "\"" + o.root + "\" is not a directory");
  RootLock root_lock(root);
  root_lock.take("open the root");
  const std::string live = live_generation(root);
  if (live.empty()) throw StepError("find the previous generation", root + " has no live generation (nothing was installed by generations)");
  const std::string prev = previous_generation(root, live);
  if (prev.empty()) throw StepError("find the previous generation", "no generation that was live before " + live + " is kept");
  // The engine takes the exclude list again only when its time is later
  // than the one it loaded.
  const std::string excl = gens_dir(root) + "/" + prev + "/" + kExcludeList;
  if (exists(excl)) {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    set_mtime("set the time of " + std::string(kExcludeList), excl,
              later_than(gens_dir(root) + "/" + live + "/" + kExcludeList, now));
  }
  WorkerLock lock(root, o, steps);
  lock.lock();
  switch_to(root, prev, steps);
  make_root_links(root);
  lock.unlock();
  retire(root, live);
  prune(root, "", o.grace_seconds);
  if (to != nullptr) *to = prev;
  return 0;
}

// Regular files below dir, as paths relative to it, sorted.
void list_files(const std::string& dir, const std::string& rel, std::vector<std::string>* out) {
  DIR* d = ::opendir((dir + (rel.empty() ? "" : "/" + rel)).c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::lstat((dir + "/" + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) list_files(dir, r, out);
    else if (S_ISREG(st.st_mode)) out->push_back(r);
  }
}

}  // namespace

namespace {

// Runs an installer operation; its failure becomes one line in *error.
template <typename Fn>
int reported(const char* what, std::string* error, Fn&& fn) {
  try {
    return fn();
  } catch (const StepError& e) {
    if (error != nullptr) *error = e.step() + ": " + e.what();
  } catch (const std::exception& e) {
    if (error != nullptr) *error = std::string(what) + ": " + e.what();
  }
  return 1;
}

}  // namespace

int install_compiled(const std::string& compiled_dir, const Options& options, std::string* error) {
  return reported("install", error, [&] { return install(compiled_dir, options); });
}

int rollback(const Options& options, std::string* error, std::string* to) {
  return reported("rollback", error, [&] { return roll_back(options, to); });
}

bool read_status(const std::string& root_in, Status* out, std::string* error) {
  const std::string root = clean_root(root_in);
  if (!is_dir(root)) {
    if (error != nullptr) *error = "\"" + root_in + "\" is not a directory";
    return false;
  }
  *out = Status{};
  out->root = root;
  out->live = live_generation(root);
  out->layout_without_generations = out->live.empty() && legacy_layout(root);
  const std::string prev = previous_generation(root, out->live);
  for (const std::string& g : generations_of(root)) {
    Generation gen;
    gen.id = g;
    gen.dir = gens_dir(root) + "/" + g;
    gen.live = g == out->live;
    gen.previous = g == prev;
    gen.time = mtime_of(gen.dir).tv_sec;
    gen.retired = !gen.live && was_live(root, g);
    gen.has_source = is_dir(gen.dir + "/" + kSourceDir);
    list_files(gen.dir, "", &gen.files);
    out->generations.push_back(std::move(gen));
  }
  out->set_dir = live_set_dir(root);
  return true;
}

std::string generation_dir(const std::string& root, const std::string& id) {
  if (!generation_name(id)) return "";
  const std::string dir = gens_dir(clean_root(root)) + "/" + id;
  return is_dir(dir) ? dir : "";
}

}  // namespace velk::install
