// Safe installation of a compiled rule set into a live options directory.
//
// A live server has many workers loading rules at any moment, some with the
// old files mapped. install_compiled() never lets a worker load a half-written
// file, a mixture of two installs' main files or a stale mapped dump, and it
// never changes the bytes under an existing mapping: everything is written and
// checked in a staging directory on the same file system, then moved into
// place by rename under the installer's exclusive lock on ".velk-lock".
// How, and why in that order: install.cpp.
//
// The compiled set is a whole installation. Files it holds replace the live
// ones: ".rules" and "sigs/PA_RULES_VERSION/.rules", ".rules.v2" and
// "sigs/PA_RULES_VERSION/.rules.v2", "rules_whitelist",
// "applications/*_rules_whitelist", "pd-combined-compiled" and
// "phpvelk.compiled.rules/" (the script list "autorules.slist" and the
// "<base>.srule" files it names). Managed files it lacks are removed from
// the live directory (a white-list, an application white-list, the exclude
// list, the script list, a whole database form), except that a lacking
// copy of a pair the loader chooses between takes the other copy's file;
// and the install that brings the first signature-update copy gives the
// base copy that file too (the set's own base copy follows with the next
// install), since a worker that found no update copy takes the base copy.
// Mapped dumps ("...dump") are always built afresh from their region dumps;
// those in the compiled set, and its ".velk-lock", are ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velk::install {

// What one install did and how long each phase took.
struct Report {
  double total_ms = 0;      // the whole call
  double stage_ms = 0;      // copying into staging, building and moving the mapped dumps
  double check_ms = 0;      // the child process's check of the staged files
  double lock_wait_ms = 0;  // waiting for the exclusive lock on ".velk-lock"
  double lock_hold_ms = 0;  // holding it (the main files' renames and the directory syncs)
  int files = 0;            // files moved into place or removed from the live directory
  uint64_t bank = 0;        // base address of the mapped dumps of this install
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
  // Per-script rule files that the new script list no longer names stay in
  // place this many seconds after the install that retired them (a worker
  // that loaded the old list opens them when a script first asks); the
  // first install after that removes them.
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
// failed and why, and leaves the live directory exactly as it was (only its
// directories' own times may differ). A missing options.root is created
// (its parent must exist), and removed again when the install fails.
// Installs into one root are serialised: a second one waits. The check
// forks the caller: call it while no other thread of the process runs.
// Tidying after the commit (retiring and removing old per-script files and
// dead installs' staging directories) does not change the result; a
// failure there is a warning on standard error.
int install_compiled(const std::string& compiled_dir, const Options& options,
                     std::string* error);

}  // namespace velk::install
