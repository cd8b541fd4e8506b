// Safe installation of a compiled rule set into a live options directory.
//
// A live server has many workers loading rules at any moment, some with the
// old files mapped. install_compiled() never lets a worker load a half-written
// file, a mixture of two installs' main files or a stale mapped dump, and it
// never changes the bytes under an existing mapping: everything is written and
// checked in a staging directory on the same file system, then moved into
// place by rename under the installer's exclusive lock on ".velk-lock".
#pragma once

#include <functional>
#include <string>

namespace velk::install {

struct Options {
  // The live options directory (the build's VELK_OPTS_DIR unless the
  // operator names another).
  std::string root;
  // Extra check of the staged installation, run after the installer's own
  // checks and before anything live is touched (the rule compiler runs the
  // source's test cases here). Empty: none. Returns false and fills *why to
  // refuse the install.
  std::function<bool(const std::string& staged_root, std::string* why)> check_staged;
  // Print one line per step on standard error.
  bool verbose = false;
};

// Installs the compiled installation in `compiled_dir` (as written by the rule
// compiler) into options.root. Returns 0 on success. On any failure returns
// non-zero, fills *error with one line saying which step failed and why, and
// leaves the live directory exactly as it was.
int install_compiled(const std::string& compiled_dir, const Options& options,
                     std::string* error);

}  // namespace velk::install
