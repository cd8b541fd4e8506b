// Safe installation of a compiled rule set (see install.h).
//
// What a worker does with the files decides everything here. A worker loads
// without coordinating with the installer except for one shared fcntl lock
// held around the restore of a ".rules" file; it chooses files by their
// modification seconds, maps a mapped dump without any lock, reads the
// white-list and the script list after the main file, and opens a script's
// rule file only when that script first asks, possibly long after it loaded
// the list. So the installer:
//
//   1. Stages. Every file of the new installation is written into a staging
//      directory inside the root (same file system, so a rename moves it into
//      place atomically). The mapped dumps are built there from the region
//      dumps (the builder writes its destination in place, which is only
//      safe on a file nobody maps) and moved to an address bank (below).
//      Per-script rule files get names of their own for this install
//      ("<base>.<install id>.srule"), and the script list is rewritten to
//      name them.
//   2. Checks, in a child process, before anything live is touched: every
//      staged file gets the engine's complete check of its form, and every
//      mapped dump is compared with its region dump (verify_staged_file),
//      the whole staged directory is loaded through the engine's own loader,
//      and the caller's check_staged runs. A crash there costs the child only.
//   3. Commits by rename only; nothing live is ever written in place, so no
//      worker's mapping changes under it. Every replaced or removed file is
//      first hard-linked into staging, so a failure at any rename puts every
//      old file back (the same inode, bytes and times): the live directory is
//      then exactly as it was.
//
// Modification times. The loader takes the signature-update ".rules" when
// its second is >= the base copy's, and a ".rulesdump" when its second is >=
// its ".rules"; it examines the files one after the other, so an install
// may fall between any two examinations. Every new main file gets the time
// T = max(now, every live main file's time) in whole seconds, set
// explicitly, except that a base copy with a file of its own gets the live
// update copy's old time; the files of each pair are renamed mapped dump
// first, ".rules" second, the update copy before the base copy. Then every
// state a worker can see resolves to a complete file of the old
// installation or to the new one's update copy:
//   - a new ".rulesdump" beside an old ".rules" is not older, so it is used
//     (or, should it not map, the ".rules" restore waits for the lock, which
//     the installer holds until the pair is complete);
//   - a new ".rules" never stands beside an old ".rulesdump";
//   - every time a worker can read for the update copy, before or after its
//     rename, is at least every time it can read for the base copy, so the
//     base copy (which may hold other rules) is never chosen while there is
//     an update copy; two installs within one second tie, and a tie goes to
//     the update copy;
//   - an update copy, once there, is never removed: a copy that the new set
//     lacks becomes a second name of its other copy, since a worker may have
//     chosen its name already, and in the install that brings the first
//     update copy the base copy is a second name of it (stage_second_names).
// The flat database's two locations follow the same rules (its primary wins
// ties). Region files go before flat files: while a flat database exists it
// is used, and a worker that cannot use it falls back to an already new
// region dump. Only a form the new set lacks altogether is removed, last.
//
// The exclusive lock on ".velk-lock" (created once, never replaced: the lock
// lives on its inode) is held only for the main files' renames and the sync
// of their directories. A waiting writer has no priority over shared locks,
// so the less the installer holds and the fewer restores there are (the
// mapped dumps are made to map), the sooner it gets it.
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
// two banks, so a worker still holding the old install's dumps never has
// them in the way of the new ones (one still holding those of the install
// before that may, and then restores instead). The builder maps its destination where
// the system likes, so each dump is moved afterwards: the region dump's
// relocation records name every pointer word, and each is set for the bank
// address (build_mapped_dump).
//
// Script files. The list is replaced last, so a worker never has a new list
// naming files that are not there yet; a worker with the old list finds the
// old files under their old names. Those stay for the grace period after
// the install that retired them (their time is set to that moment) and are
// removed by the first install after it.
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
#include <map>
#include <set>
#include <thread>

#include "installer/install_files.h"
#include "flatdb/flatdb.h"
#include "include/velk/flatdb.h"
#include "include/velk/loader.h"
#include "include/velk/whitelist.h"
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
constexpr char kBackupDir[] = ".old";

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

// One staged file: its place relative to the root (the same in staging
// and in the live directory) and how it is checked.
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
  // Not 0: the time the other copy (and its mapped dump) gets instead of
  // the install's time.
  time_t other_time = 0;
  bool any_new() const { return new_winner || new_other; }
};

struct Plan {
  std::string compiled;
  std::string root;
  std::string staging;
  std::string gen;  // this install's id in per-script file names
  Family region{up_rel(kRules), kRules, true};
  Family flat{up_rel(kFlat), kFlat, false};
  bool whitelist = false;
  std::vector<std::string> apps;  // file names in applications/
  bool exclude_list = false;
  bool list = false;
  ListEntries entries;                          // the new list, with the new base names
  std::map<std::string, std::string> renamed;   // old base -> new base
  std::set<std::string> new_bases;              // every new base that has files
  std::set<std::string> live_bases;             // bases the live list names now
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

// Which bank the live mapped dumps use, or -1.
int live_bank(const std::string& root) {
  for (const std::string& rel : {std::string(kRules) + kMapped, up_rel(kRules) + kMapped, scripts_rel(kList) + kMapped}) {
    const uint64_t at = mapped_address(root + "/" + rel);
    for (int b = 0; b < 2; ++b)
      if (at >= kBankBase[b] && at < kBankBase[b] + kBankSize) return b;
  }
  return -1;
}

std::string install_id() {
  timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(t.tv_sec) * 1000000000ull +
                                             static_cast<unsigned long long>(t.tv_nsec));
  return buf;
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
  const size_t room = VELK_PATH_MAX - 1 - (p.root.size() + 1 + sizeof kScriptsDir + sizeof kScriptRules + sizeof kMapped);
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

// ---- Staging ------------------------------------------------------------------

// Removes the staging directory, with the backups in it, on every way out.
struct Staging {
  explicit Staging(const Plan& p) : p_(p) {}
  ~Staging() { remove_tree(p_.staging); }

 private:
  const Plan& p_;
};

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
  // the staged root; it is never moved into the live directory.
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
}

// Where a family's two copies hold different files, a worker could choose
// the one that is not meant: it examines the two copies one after the
// other, and an install can run in between. So:
//   - a copy that the new set lacks while the live directory has it
//     becomes a second name of the set's other copy (not removed: a worker
//     may have chosen its name already);
//   - while the live directory has no tie winner yet, a worker that found
//     none takes the other copy, whatever it holds by then: in the install
//     that brings the winner, the other copy is the winner's file too (the
//     set's own other copy follows with the next install);
//   - otherwise both are installed as they are, and the other copy is given
//     the live winner's old time (see Commit::prepare).
// Runs after the mapped dumps exist: they are linked with their files.
void stage_second_names(Plan& p, const Steps& steps) {
  for (Family* f : {&p.region, &p.flat}) {
    if (!f->any_new()) continue;
    const bool live_winner = exists(p.root + "/" + f->winner_rel);
    if (f->new_winner && f->new_other && live_winner) {
      f->other_time = mtime_of(p.root + "/" + f->winner_rel).tv_sec;
      continue;
    }
    std::string missing, present;
    if (f->new_winner && f->new_other) {
      missing = f->other_rel;
      present = f->winner_rel;
    } else if (f->new_winner) {
      if (!exists(p.root + "/" + f->other_rel)) continue;
      missing = f->other_rel;
      present = f->winner_rel;
    } else {
      if (!live_winner) continue;
      missing = f->winner_rel;
      present = f->other_rel;
    }
    const bool staged_before = f->new_winner && f->new_other;
    f->new_winner = f->new_other = true;
    std::vector<std::string> rels = {missing};
    if (f->mapped) rels.push_back(missing + kMapped);
    std::vector<std::string> dirs;
    for (const std::string& rel : rels) {
      const std::string step = "stage " + rel;
      steps.at(step);
      const std::string to = p.staging + "/" + rel;
      if (staged_before && ::unlink(to.c_str()) != 0) fail_errno(step, "cannot remove " + to, errno);
      const size_t slash = rel.rfind('/');
      if (slash != std::string::npos) make_dirs(step, p.staging, rel.substr(0, slash), &dirs);
      const std::string from = p.staging + "/" + (rel == missing ? present : present + kMapped);
      if (::link(from.c_str(), to.c_str()) != 0) fail_errno(step, "cannot link " + from + " as " + rel, errno);
    }
    if (staged_before) continue;  // already on the list of files to check
    // Checked like the file it names (the loader in the child may choose it).
    p.files.push_back({missing, f->mapped ? FileKind::rule_db : FileKind::flat_db, {}});
    if (f->mapped) p.files.push_back({missing + kMapped, FileKind::mapped_dump, missing});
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

// ---- Commit -----------------------------------------------------------------------

// One change of the live directory: a staged file renamed over rel, or rel
// removed. An existing live file is linked into staging first (backup), so
// the change can be undone with the very same file.
struct Change {
  std::string rel;
  bool remove = false;
  bool fresh_name = false;  // per-script files: never over an existing file
  std::string backup;
  bool done = false;
};

class Commit {
 public:
  Commit(const Plan& p, const Options& o, const Steps& steps) : p_(p), o_(o), steps_(steps) {}
  ~Commit() { unlock(); }

  void run(Report* report);

 private:
  void plan();
  void add(std::vector<Change>& to, const std::string& rel, bool remove, bool fresh_name = false);
  void prepare();
  void apply(std::vector<Change>& changes);
  void lock();
  void unlock();
  void sync_dirs(const std::vector<std::string>& rels);
  void roll_back(const std::string& step, const std::string& why);

  const Plan& p_;
  const Options& o_;
  const Steps& steps_;
  std::vector<Change> before_;  // per-script rule files, under fresh names
  std::vector<Change> main_;    // the files the loader chooses between, under the lock
  std::vector<Change> after_;   // white-lists, exclude list, then the script list
  std::vector<std::string> created_dirs_;
  bool created_lock_ = false;
  int lock_fd_ = -1;
  bool locked_ = false;
  Clock::time_point locked_at_{};
  double wait_ms_ = 0;
  double hold_ms_ = 0;
};

std::string live(const Plan& p, const std::string& rel) { return p.root + "/" + rel; }

void Commit::add(std::vector<Change>& to, const std::string& rel, bool remove, bool fresh_name) {
  to.push_back(Change{rel, remove, fresh_name, {}, false});
}

void Commit::plan() {
  for (const std::string& base : p_.new_bases) {
    add(before_, scripts_rel(base + kScriptRules) + kMapped, false, true);
    add(before_, scripts_rel(base + kScriptRules), false, true);
  }

  // Region files, then flat files; each family's tie winner first, each
  // mapped dump before its ".rules".
  for (const Family* f : {&p_.region, &p_.flat}) {
    for (const auto& [rel, is_new] : {std::pair{f->winner_rel, f->new_winner}, std::pair{f->other_rel, f->new_other}}) {
      if (!is_new) continue;
      if (f->mapped) add(main_, rel + kMapped, false);
      add(main_, rel, false);
    }
  }
  // A form the new set lacks altogether goes last.
  for (const Family* f : {&p_.region, &p_.flat}) {
    if (f->any_new()) continue;
    for (const std::string& rel : {f->winner_rel, f->other_rel}) {
      if (exists(live(p_, rel))) add(main_, rel, true);
      if (f->mapped && exists(live(p_, rel + kMapped))) add(main_, rel + kMapped, true);
    }
  }

  auto replace_or_remove = [&](const std::string& rel, bool is_new) {
    if (is_new) add(after_, rel, false);
    else if (exists(live(p_, rel))) add(after_, rel, true);
  };
  replace_or_remove(kWhitelist, p_.whitelist);
  for (const std::string& app : p_.apps) add(after_, std::string(kAppsDir) + "/" + app, false);
  if (DIR* d = ::opendir(live(p_, kAppsDir).c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.ends_with(kAppSuffix) && !std::binary_search(p_.apps.begin(), p_.apps.end(), name))
        add(after_, std::string(kAppsDir) + "/" + name, true);
    }
    ::closedir(d);
  }
  replace_or_remove(kExcludeList, p_.exclude_list);
  // The list last, its mapped dump first (the one a worker tries first).
  replace_or_remove(scripts_rel(kList) + kMapped, p_.list);
  replace_or_remove(scripts_rel(kList), p_.list);
}

// Backups, times and directories: everything that can fail before the
// first change of the live directory.
void Commit::prepare() {
  const std::string backups = p_.staging + "/" + kBackupDir;
  {
    const std::string step = "keep the live files";
    steps_.at(step);
    if (::mkdir(backups.c_str(), 0700) != 0) fail_errno(step, "cannot create " + backups, errno);
  }
  int n = 0;
  for (std::vector<Change>* list : {&before_, &main_, &after_}) {
    for (Change& c : *list) {
      const std::string target = live(p_, c.rel);
      if (!exists(target)) continue;
      const std::string step = "keep " + c.rel;
      steps_.at(step);
      if (c.fresh_name) throw StepError(step, target + " exists already");
      c.backup = backups + "/" + std::to_string(n++);
      if (::link(target.c_str(), c.backup.c_str()) != 0) fail_errno(step, "cannot link " + target + " into staging", errno);
    }
  }

  // T: now, or the newest live main file when that is later (a clock set
  // back, or an earlier install within this second). The other copy of a
  // pair with two files of its own gets the live winner's old time instead
  // (stage_second_names): every time a worker can read for the winner, old
  // or new, is then at least every time it can read for the other copy, so
  // the winner wins however the worker's two examinations fall around the
  // renames.
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  time_t t = now.tv_sec;
  for (const Family* f : {&p_.region, &p_.flat}) {
    for (const std::string& rel : {f->winner_rel, f->other_rel, f->winner_rel + kMapped, f->other_rel + kMapped})
      t = std::max(t, mtime_of(live(p_, rel)).tv_sec);
  }
  const timespec main_time{t, 0};
  for (std::vector<Change>* list : {&before_, &main_, &after_}) {
    for (const Change& c : *list) {
      if (c.remove) continue;
      const std::string step = "set the time of " + c.rel;
      steps_.at(step);
      timespec when = main_time;
      for (const Family* f : {&p_.region, &p_.flat}) {
        if (f->other_time != 0 && (c.rel == f->other_rel || c.rel == f->other_rel + kMapped))
          when = timespec{f->other_time, 0};
      }
      if (c.rel == kExcludeList) {
        // The engine takes the exclude list again only when its time, to the
        // nanosecond, is later than the one it loaded.
        const timespec old = mtime_of(live(p_, kExcludeList));
        when = now;
        if (old.tv_sec > when.tv_sec || (old.tv_sec == when.tv_sec && old.tv_nsec >= when.tv_nsec)) {
          when = old;
          if (++when.tv_nsec == 1000000000) {
            when.tv_nsec = 0;
            ++when.tv_sec;
          }
        }
      }
      set_mtime(step, p_.staging + "/" + c.rel, when);
    }
  }

  std::set<std::string> dirs;
  for (std::vector<Change>* list : {&before_, &main_, &after_}) {
    for (const Change& c : *list) {
      const size_t slash = c.rel.rfind('/');
      if (!c.remove && slash != std::string::npos) dirs.insert(c.rel.substr(0, slash));
    }
  }
  for (const std::string& d : dirs) {
    const std::string step = "create " + d;
    steps_.at(step);
    make_dirs(step, p_.root, d, &created_dirs_);
  }
}

void Commit::apply(std::vector<Change>& changes) {
  for (Change& c : changes) {
    const std::string target = live(p_, c.rel);
    const std::string step = (c.remove ? "remove " : "rename ") + c.rel;
    steps_.at(step);
    if (c.remove) {
      if (::unlink(target.c_str()) != 0) fail_errno(step, "cannot remove " + target, errno);
    } else {
      const std::string from = p_.staging + "/" + c.rel;
      const unsigned flags = c.fresh_name ? RENAME_NOREPLACE : 0;
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), flags) != 0)
        fail_errno(step, "cannot rename " + from + " to " + target, errno);
    }
    c.done = true;
  }
}

void Commit::lock() {
  const std::string path = live(p_, kLockFile);
  {
    const std::string step = "open " + std::string(kLockFile);
    steps_.at(step);
    // Created once and never replaced: a worker's lock lives on its inode.
    lock_fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (lock_fd_ < 0 && errno == ENOENT) {
      lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      created_lock_ = lock_fd_ >= 0;
      // Every worker opens it to read, whatever the installer's umask.
      if (created_lock_ && ::fchmod(lock_fd_, 0644) != 0) fail_errno(step, "cannot set the mode of " + path, errno);
    }
    if (lock_fd_ < 0) fail_errno(step, "cannot open " + path, errno);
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
    while (::fcntl(lock_fd_, F_SETLKW, &fl) != 0) {
      if (errno != EINTR) fail_errno(step, "cannot lock " + path, errno);
    }
  } else {
    // Polled: a timed wait on a record lock needs a signal, which a library
    // must not take over.
    const auto deadline = t0 + std::chrono::milliseconds(o_.lock_timeout_ms);
    while (::fcntl(lock_fd_, F_SETLK, &fl) != 0) {
      if (errno != EACCES && errno != EAGAIN && errno != EINTR) fail_errno(step, "cannot lock " + path, errno);
      if (Clock::now() >= deadline)
        throw StepError(step, "workers held " + path + " for more than " + std::to_string(o_.lock_timeout_ms) + " ms");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  locked_ = true;
  locked_at_ = Clock::now();
  wait_ms_ += std::chrono::duration<double, std::milli>(locked_at_ - t0).count();
}

void Commit::unlock() {
  if (locked_) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    ::fcntl(lock_fd_, F_SETLK, &fl);
    locked_ = false;
    hold_ms_ += ms_since(locked_at_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

void Commit::sync_dirs(const std::vector<std::string>& rels) {
  std::set<std::string> dirs;
  for (const std::string& rel : rels) {
    const size_t slash = rel.rfind('/');
    dirs.insert(slash == std::string::npos ? std::string() : rel.substr(0, slash));
  }
  for (const std::string& d : dirs) {
    const std::string step = "sync " + (d.empty() ? std::string("the root") : d);
    steps_.at(step);
    fsync_path(step, d.empty() ? p_.root : live(p_, d));
  }
}

// Undoes every change made, newest first, with the main files under the
// lock; then the directories and the lock file this install created.
void Commit::roll_back(const std::string& step, const std::string& why) {
  std::string trouble;
  auto undo = [&](std::vector<Change>& changes) {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (!it->done) continue;
      const std::string target = live(p_, it->rel);
      const int r = it->backup.empty() ? ::unlink(target.c_str()) : ::rename(it->backup.c_str(), target.c_str());
      if (r != 0) trouble += "; could not restore " + target + ": " + std::strerror(errno);
      it->done = false;
    }
  };
  undo(after_);
  if (std::any_of(main_.begin(), main_.end(), [](const Change& c) { return c.done; })) {
    if (!locked_) {
      try {
        lock();
      } catch (const StepError&) {
        // Put back without the lock rather than leave the new files.
      }
    }
    undo(main_);
  }
  undo(before_);
  unlock();
  if (created_lock_) ::unlink(live(p_, kLockFile).c_str());
  for (auto it = created_dirs_.rbegin(); it != created_dirs_.rend(); ++it) ::rmdir(it->c_str());
  for (const std::string& d : {std::string(), std::string(kUpdateDir), std::string(kScriptsDir), std::string(kAppsDir)}) {
    const int fd = ::open((d.empty() ? p_.root : live(p_, d)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  throw StepError(step, why + trouble);
}

void Commit::run(Report* report) {
  plan();
  try {
    prepare();
    apply(before_);
    if (!before_.empty()) sync_dirs({before_.front().rel});
    lock();
    apply(main_);
    std::vector<std::string> rels;
    for (const Change& c : main_) rels.push_back(c.rel);
    sync_dirs(rels);
    unlock();
    apply(after_);
    rels.clear();
    for (const Change& c : after_) rels.push_back(c.rel);
    sync_dirs(rels);
  } catch (const StepError& e) {
    roll_back(e.step(), e.what());
  }
  if (report != nullptr) {
    report->lock_wait_ms = wait_ms_;
    report->lock_hold_ms = hold_ms_;
    report->files = static_cast<int>(before_.size() + main_.size() + after_.size());
  }
}

// ---- After the commit -------------------------------------------------------------

void warn(const std::string& what) { std::fprintf(stderr, "velk install: warning: %s\n", what.c_str()); }

// Marks the per-script files the old list named (and the new one does not)
// as retired now, and removes those retired longer than the grace period.
void retire_script_files(const Plan& p, const Options& o) {
  const std::string dir = live(p, kScriptsDir);
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::set<std::string> keep = p.new_bases;
  for (const std::string& base : p.live_bases) {
    if (keep.count(base) != 0) continue;
    keep.insert(base);
    for (const std::string& suffix : {std::string(kScriptRules), std::string(kScriptRules) + kMapped}) {
      const std::string path = dir + "/" + base + suffix;
      if (!exists(path)) continue;
      try {
        set_mtime("retire " + base, path, now);
      } catch (const StepError& e) {
        warn(e.what());
      }
    }
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> expired;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    std::string base;
    for (const std::string& suffix : {std::string(kScriptRules) + kMapped, std::string(kScriptRules)}) {
      if (name.size() > suffix.size() && name.ends_with(suffix)) {
        base = name.substr(0, name.size() - suffix.size());
        break;
      }
    }
    if (base.empty() || keep.count(base) != 0) continue;
    const timespec t = mtime_of(dir + "/" + name);
    if (t.tv_sec + o.grace_seconds <= now.tv_sec) expired.push_back(dir + "/" + name);
  }
  ::closedir(d);
  for (const std::string& path : expired) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) warn("cannot remove " + path + ": " + std::strerror(errno));
  }
}

// True for the names this installer gives its staging directories:
// ".staging-<pid>-<n>".
bool staging_name(const std::string& name) {
  if (name.compare(0, sizeof kStagingPrefix - 1, kStagingPrefix) != 0) return false;
  const std::string rest = name.substr(sizeof kStagingPrefix - 1);
  const size_t dash = rest.find('-');
  const auto digits = [](const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

// Staging directories of installs that died: any other than ours, since
// installs into one root never overlap.
void remove_dead_staging(const Plan& p) {
  DIR* d = ::opendir(p.root.c_str());
  if (d == nullptr) return;
  std::vector<std::string> dead;
  const std::string own = p.staging.substr(p.staging.rfind('/') + 1);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (staging_name(name) && name != own && live(p, name) != p.compiled) dead.push_back(live(p, name));
  }
  ::closedir(d);
  for (const std::string& path : dead) remove_tree(path);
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

int install_into(Plan& p, const Options& o, Clock::time_point t0);

int install(const std::string& compiled_dir, const Options& o) {
  const auto t0 = Clock::now();
  Steps steps(o);
  Plan p;
  p.compiled = compiled_dir;
  p.root = o.root;
  while (p.root.size() > 1 && p.root.back() == '/') p.root.pop_back();
  p.gen = install_id();

  // A root that is not there yet is made (its parent must exist) and, should
  // the install fail, removed again.
  if (!p.root.empty() && !exists(p.root)) {
    steps.at("create the root");
    if (::mkdir(p.root.c_str(), 0755) != 0 || ::chmod(p.root.c_str(), 0755) != 0)
      fail_errno("create the root", "cannot create " + p.root, errno);
    try {
      return install_into(p, o, t0);
    } catch (...) {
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

  find_input(p, steps);
  p.bank = live_bank(p.root) == 0 ? 1 : 0;
  ListEntries live_entries;
  if (read_script_list(p.root + "/" + scripts_rel(kList), &live_entries)) {
    for (const auto& [script, base] : live_entries)
      if (base) p.live_bases.insert(*base);
  }

  const auto t_stage = Clock::now();
  p.staging = p.root + "/" + kStagingPrefix + std::to_string(::getpid()) + "-" + std::to_string(staging_counter++);
  steps.at("create the staging directory");
  if (::mkdir(p.staging.c_str(), 0700) != 0) fail_errno("create the staging directory", "cannot create " + p.staging, errno);
  Staging staging(p);
  stage(p, steps);
  stage_second_names(p, steps);
  const double stage_ms = ms_since(t_stage);

  const auto t_check = Clock::now();
  check_in_child(p, o, steps);
  const double check_ms = ms_since(t_check);

  Report report;
  Commit(p, o, steps).run(&report);

  retire_script_files(p, o);
  remove_dead_staging(p);
  if (o.report != nullptr) {
    report.stage_ms = stage_ms;
    report.check_ms = check_ms;
    report.bank = kBankBase[p.bank];
    report.total_ms = ms_since(t0);
    *o.report = report;
  }
  return 0;
}

}  // namespace

int install_compiled(const std::string& compiled_dir, const Options& options, std::string* error) {
  try {
    return install(compiled_dir, options);
  } catch (const StepError& e) {
    if (error != nullptr) *error = e.step() + ": " + e.what();
  } catch (const std::exception& e) {
    if (error != nullptr) *error = std::string("install: ") + e.what();
  }
  return 1;
}

}  // namespace velk::install
