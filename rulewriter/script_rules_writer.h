// Writers of the per-script rule files and of the script list.
//
//   One script's rules, base + ".srule" / base + ".sruledump": pointer-table
//   entry 0 is the first velk_rule of a chain linked by next, in matching
//   order (null when the chain is empty, which also makes a rootless region
//   file for any reader's tests).
//
//   The script list, "autorules.slist" / "autorules.slistdump": entry 0 is a
//   32-byte pointer-valued string map from a script name (as the engine keeps
//   the current script name) or "*" to a pointer to a NUL-terminated base
//   name inside the region (no directory, no extension).
//
//   velk::rw::ScriptRules{.rules = {{.id = 7, .flow_pattern = "^e\\|"}}}
//       .write(dir + "/index.srule");          // and index.sruledump
//   velk::rw::ScriptList{.entries = {{"/var/www/index.php", "index"},
//                                    {"*", "all"}}}
//       .write(dir + "/autorules.slist");      // and autorules.slistdump
//
// Rules are described as for the rule database (rule_db_writer.h). Errors
// throw as there.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rulewriter/rule_db_writer.h"

namespace velk::rw {

struct ScriptRules {
  std::vector<Rule> rules{};  // chain order; rules[0] is entry 0

  // Region dump at srule_path and mapped dump at srule_path + "dump".
  void write(const std::string& srule_path) const;
  // The region dump alone.
  void write_dump(const std::string& srule_path) const;
};

struct ScriptList {
  // Script name or "*" -> base name; nullopt stores a null value. Map
  // insertion order is the order given.
  std::vector<std::pair<std::string, std::optional<std::string>>> entries{};

  // Region dump at slist_path and mapped dump at slist_path + "dump".
  void write(const std::string& slist_path) const;
  // The region dump alone.
  void write_dump(const std::string& slist_path) const;
};

}  // namespace velk::rw
