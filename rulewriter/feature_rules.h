// A rule set that uses every record the checks read, for the tests and the
// fuzz harnesses that damage rule files or drive the per-call functions
// against a fixed database: parameter patterns, the function dictionary
// with its letters, domains and per-function marks, every rule field
// (matchers of both kinds, parameter suffix, both script tests, function
// names, targets, an own false-positive set, literal and first-character
// flows, danger-mark and mail rules, request-start rules), shared rules in
// several groups, the global false-positive set and the database targets.
#pragma once

#include <string>

#include "rulewriter/rule_db_writer.h"
#include "rulewriter/script_rules_writer.h"

namespace velk::rw {

RuleDb feature_db();
// Rules of a script's rule file with the same breadth.
ScriptRules feature_script_rules();

// Writes feature_db (".rules" and ".rulesdump"), the script list naming
// "/var/www/upload.php" and "*", and their ".srule" files (with mapped
// copies) into opts_dir, which must exist.
void write_feature_rules(const std::string& opts_dir);

}  // namespace velk::rw
