// What a set holds and what is live: the rule-by-rule comparison of two
// rule sources (velk_rules diff), and a load of an installed set through
// the engine's own loader (velk_rules status).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/source.h"

namespace velk::compiler {

// One line per difference, in a stable order: "- rule 1001 name" (only in
// from), "+ rule 1001 name" (only in to), "~ rule 1001 name: flow, level"
// (in both, these fields differ); the same for groups ("group N"),
// hooked functions ("function NAME") and white-list entries ("white-list
// SCRIPT", "white-list APP:SCRIPT"), then per-script rule sets ("script
// NAME"). Empty when the sources hold the same.
std::vector<std::string> diff_sources(const Source& from, const Source& to);

// The outcome of one load of the installed set under root.
struct LoadedSet {
  int result = -1;        // the loader's result (0: loaded)
  bool flat = false;      // the flat form is in use
  std::string path;       // the main file the load used
  int64_t signature = 0;  // the set's signature
};

// Loads the set installed under root as a worker would (in this process,
// released again before it returns). True when it loaded.
bool load_installed(const std::string& root, LoadedSet* out);

}  // namespace velk::compiler
