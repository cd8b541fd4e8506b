// Safe installation of a compiled rule set into a live options directory.
//
// A live server has many workers loading rules at any moment, some with the
// old files mapped. install_compiled() never lets a worker load a half-written
// file, a mixture of two sets or a stale mapped dump, and it never changes
// the bytes under an existing mapping: each install is written and checked
// in a staging directory on the same file system, becomes a generation
// directory of its own ("generations/<id>/", a whole installation in the
// fixed layout), and goes live by one rename of the link "current" (which
// the engine reads once per load, util/opts.h). How, and why in that order:
// install.cpp.
//
// The compiled set is a whole installation: ".rules" and
// "sigs/PA_RULES_VERSION/.rules", ".rules.v2" and
// "sigs/PA_RULES_VERSION/.rules.v2", "rules_whitelist",
// "applications/*_rules_whitelist", "pd-combined-compiled",
// "phpvelk.compiled.rules/" (the script list "autorules.slist" and the
// "<base>.srule" files it names) and "source/" (the rule source it was
// compiled from, kept for status, diff and tests). What it lacks the new
// generation lacks. Mapped dumps ("...dump") are always built afresh from
// their region dumps; those in the compiled set, and its ".velk-lock", are
// ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velk::install {

// What one install did and how long each phase took.
struct Report {
  double total_ms = 0;      // the whole call
  double stage_ms = 0;      // copying into staging, building and moving the mapped dumps
  double check_ms = 0;      // the child process's check of the staged files
  double lock_wait_ms = 0;  // waiting for the exclusive lock on ".velk-lock"
  double lock_hold_ms = 0;  // holding it (the switch of "current" and the root's links)
  int files = 0;            // rule files in the new generation
  uint64_t bank = 0;        // base address of the mapped dumps of this install
  std::string generation{}; // the new generation's id
};

struct Options {
  // The live options directory (the build's VELK_OPTS_DIR unless the
  // operator names another).
  std::string root{};
  // Extra check of the staged installation, run after the installer's own
  // checks and before anything live is touched (the rule compiler runs the
  // source's test cases here). Empty: none. Returns false and fills *why to
  // refuse the install. It runs in the checking child process (a fork of
  // the caller, which waits for it): the engine's options directory points
  // at staged_root there and nothing is loaded; whatever it changes or
  // loads stays in the child, and a crash in it refuses the install. Flush
  // what it prints.
  std::function<bool(const std::string& staged_root, std::string* why)> check_staged{};
  // Print one line per step on standard error.
  bool verbose = false;
  // A generation that stopped being live stays this many seconds (a worker
  // that loaded it opens its per-script rule files when a script first
  // asks); the first install or rollback after that removes it, unless it
  // is the rollback target (the one live last before the live one), which
  // always stays.
  int grace_seconds = 60;
  // Longest wait for the exclusive lock, in milliseconds; 0 waits as long as
  // needed, as the workers do for their shared lock. A timed-out install
  // changes nothing.
  int lock_timeout_ms = 0;
  // Filled when not null.
  Report* report = nullptr;
  // Test seam: called with the name of every step before it runs; a
  // non-zero result (an errno value) makes that step fail as if its system
  // call had failed with it. Empty: no step fails on purpose.
  std::function<int(const std::string& step)> fail_step{};
};

// Installs the compiled installation in `compiled_dir` (as written by the rule
// compiler) into options.root. Returns 0 on success. On any failure returns
// non-zero, fills *error with one line ("<step>: <why>") saying which step
// failed and why, and leaves the live set exactly as it was, with the
// staging files removed (a full disk gets its space back). A missing
// options.root is created (its parent must exist), and removed again when
// the install fails. A root laid out by an earlier installer (files in the
// root, no "current") is taken over: its set becomes the generation just
// before the new one.
// Installs into one root are serialised: a second one waits. The check
// forks the caller: call it while no other thread of the process runs.
// Tidying after the switch (the root's links, removing expired generations
// and dead installs' staging directories) does not change the result; a
// failure there is a warning on standard error.
int install_compiled(const std::string& compiled_dir, const Options& options,
                     std::string* error);

// Makes the previous generation (the one live last before the live one)
// live again, by the same one-step switch; the one left is retired and
// kept (as the new rollback target: a second rollback undoes the first). Only options.root, lock_timeout_ms, verbose,
// grace_seconds and fail_step are used. Returns 0 and fills *to with the
// id now live, or non-zero with *error as install_compiled.
int rollback(const Options& options, std::string* error, std::string* to);

// One generation directory.
struct Generation {
  std::string id;        // 16 hexadecimal digits: the install's time in nanoseconds
  std::string dir;       // its path
  bool live = false;     // "current" names it
  bool previous = false; // the rollback target
  int64_t time = 0;      // when it was retired (or published, if it never was)
  bool retired = false;  // it was live once and is not now
  bool has_source = false;         // carries the rule source it was compiled from
  std::vector<std::string> files;  // its files, relative to dir
};

struct Status {
  std::string root;
  std::string live;     // the live generation's id; "" when none
  std::string set_dir;  // the directory a load takes its files from now
  bool layout_without_generations = false;  // installed by an earlier installer, files in the root
  std::vector<Generation> generations;      // oldest first
};

// What root holds. False, with *error, when root is not a directory.
bool read_status(const std::string& root, Status* out, std::string* error);

// The directory of generation id under root, or "" when there is none.
std::string generation_dir(const std::string& root, const std::string& id);

}  // namespace velk::install
