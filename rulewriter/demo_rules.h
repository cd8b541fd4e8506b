// The sample rule set of the demo, and the flows it is tried with.
//
// write_demo_rules fills an options directory with a small but complete
// installation, every file written by the writers of this library with the
// real PCRE compiler:
//
//   .rules, .rulesdump      region-dump database: six hooked functions and
//                           three rules in two chain groups marked always
//                             1001    include of a file just moved from an
//                                     upload ("i|u|...")
//                             1002    a command run soon after a file write
//                                     ("s|" then up to three calls, then "f|")
//                             120001  eval of freshly decoded data ("e|b|..."),
//                                     an id above 119999: internal recognizer
//   .velk-lock              the installer's lock file (empty)
//   rules_whitelist         rule 1002 does not fire for the admin console
//   phpvelk.compiled.rules/ autorules.slist(+dump): the upload handler's
//                           rule file upload.srule(+dump), rule 2001: a file
//                           written right after an upload ("f|u|...")
//
// demo_cases lists flows with the three lines velk_flow_check prints for
// them on that rule set; the demo runs them and the tool's tests check them.
#pragma once

#include <string>
#include <vector>

namespace velk::rw {

struct DemoCase {
  std::string title;     // what the case shows
  std::string function;  // FUNCTION argument
  std::string flow;      // FLOW argument
  std::string script;    // SCRIPT argument; empty = none given
  // The three printed fields.
  int recognizer = 0;
  int chain_id = 0;
  int result = 0;
};

// Writes the sample rule set into opts_dir (created when missing; the files
// above are replaced). Throws std::runtime_error or std::invalid_argument as
// the writers do.
void write_demo_rules(const std::string& opts_dir);

// The demo's flows, the first matching and the second not.
const std::vector<DemoCase>& demo_cases();

}  // namespace velk::rw
