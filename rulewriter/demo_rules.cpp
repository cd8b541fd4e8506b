/*
 * Writes a small set of rule files into an options directory and supplies sample calls with the
 * results expected from them. The rule database is built in memory, then written beside a
 * white-list, a script list and one script's own rules. The sample table repeats the ids and
 * script paths used there, so a change to a rule or path needs a matching change in the table.
 */
#include "rulewriter/demo_rules.h"

#include <filesystem>

#include "rulewriter/rule_db_writer.h"
#include "rulewriter/script_rules_writer.h"
#include "rulewriter/whitelist_writer.h"

namespace velk::rw {

namespace {

// The upload path is the script list's only entry and the console path the white-list's only
// record; the index path is in neither.
constexpr const char kIndexScript[] = "/var/www/html/index.php";
constexpr const char kUploadScript[] = "/var/www/html/upload.php";
constexpr const char kConsoleScript[] = "/var/www/html/admin/console.php";

RuleDb demo_db() {
  RuleDb db;
  db.signature = 20240101;
  // Letter, marker, parameter-check digit (4: test the arguments against
  // the parameter patterns).
  db.functions = {{"include", "i00"},
                  {"move_uploaded_file", "u00"},
                  {"file_put_contents", "f00"},
                  {"system", "s04"},
                  {"base64_decode", "b00"},
                  {"eval", "e00"}};
  db.letters = {{"i", "include"},       {"u", "move_uploaded_file"},
                {"f", "file_put_contents"}, {"s", "system"},
                {"b", "base64_decode"}, {"e", "eval"}};
  // Flows read newest call first; every pattern is anchored at the start,
  // so each rule fires on the call that completes its chain.
  db.rules = {
      {.id = 1001, .name = "include of an uploaded file", .flow_pattern = "^i\\|u\\|"},
      {.id = 1002, .name = "command after a file write",
       .flow_pattern = "^s\\|(?:[a-z]\\|){0,3}f\\|"},
      {.id = 120001, .name = "eval of decoded data", .flow_pattern = "^e\\|b\\|"},
  };
  db.groups = {
      {.id = 1, .name = "file chains", .always = 1, .refs = {1001, 1002}},
      {.id = 2, .name = "code chains", .always = 1, .refs = {120001}},
  };
  return db;
}

}  // namespace

void write_demo_rules(const std::string& opts_dir) {
  namespace fs = std::filesystem;
  const fs::path root(opts_dir);
  const fs::path scripts = root / "phpvelk.compiled.rules";
  // This must precede the writes: it creates opts_dir too when absent, and directories that
  // already exist are no error.
  fs::create_directories(scripts);

  demo_db().write((root / ".rules").string());
  write_bytes_file((root / ".velk-lock").string(), "");
  write_bytes_file((root / "rules_whitelist").string(),
                   whitelist_v4_bytes({WlRecord(kConsoleScript, {1002})}));

  // The base name "upload" must equal the second value of the list entry below, which carries
  // neither directory nor extension.
  ScriptRules{.rules = {{.id = 2001, .name = "upload handler writes a file",
                         .flow_pattern = "^f\\|u\\|"}}}
      .write((scripts / "upload.srule").string());
  ScriptList{.entries = {{kUploadScript, "upload"}}}.write((scripts / "autorules.slist").string());
}

const std::vector<DemoCase>& demo_cases() {
  // For "s|b|f|", rule 1002 matches s|, takes b| as one of up to three calls in between, then
  // matches f|. The console row has the same flow but expects zeros, because its white-list record
  // holds 1002.
  static const std::vector<DemoCase> cases = {
      {"a matching flow: include of a file just moved from an upload", "include", "i|u|",
       kIndexScript, 4, 1001, 1},
      {"a non-matching flow: include after a file write", "include", "i|f|", kIndexScript, 0, 0,
       0},
      {"the upload handler's own rule", "file_put_contents", "f|u|", kUploadScript, 4, 2001, 1},
      {"the same flow in another script", "file_put_contents", "f|u|", kIndexScript, 0, 0, 0},
      {"a command after a file write", "system", "s|b|f|", kIndexScript, 4, 1002, 1},
      {"the same flow in the white-listed admin console", "system", "s|b|f|", kConsoleScript, 0,
       0, 0},
      {"an internal rule (id above 119999), no script given", "eval", "e|b|", "", 5, 120001, 1},
  };
  return cases;
}

}  // namespace velk::rw
