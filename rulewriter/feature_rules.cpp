/*
 * Builds one fixed rule database and one fixed set of script rules as plain values, then has their
 * own write methods turn them into files. The parts are tied together by value: groups refer to
 * rules by id, letters to functions by name, and script list entries to rule files by stem, so a
 * change on one side needs the same change on the other. The builders take no input and keep no
 * state, so repeated calls give equal values and a caller may alter its copy.
 */
#include "rulewriter/feature_rules.h"

#include <filesystem>

namespace velk::rw {

RuleDb feature_db() {
  RuleDb db;
  db.signature = 77;
  db.param_patterns = {{.pattern = "^/etc/passwd"}, {.pattern = "^(?:rm|wget) ", .mode = 1}};
  db.functions = {{"include", "i00"}, {"system", "s04"}, {"fopen", "o02"}, {"mail", "m00"},
                  {"eval", "e00"},    {"file_put_contents", "f00"}, {"base64_decode", "b00"}};
  // The letter x stands for exec, which has no entry in db.functions; rule 1002 names exec in
  // func_names too.
  db.letters = {{"i", "include"}, {"s", "system"}, {"o", "fopen"}, {"m", "mail"},
                {"e", "eval"},    {"f", "file_put_contents"}, {"b", "base64_decode"}, {"x", "exec"}};
  db.domains = {"evil.example", "bad.example"};
  db.func_extra = {"system", "eval"};
  db.targets = {"/etc/passwd", ".htaccess", "wp-config.php"};
  db.fp_set = {.chains = {{.name = "admin.php", .entries = {"^s\\|", Pattern::text_only("A")}},
                          {.name = "***", .entries = {"^e\\|b\\|"}}}};
  // Backslashes are doubled for C++: "^i\\|f\\|" reaches the regex compiler as ^i\|f\| and matches
  // a flow starting "i|f|". An unescaped bar would mean alternation. The literal of rule 1005 is
  // no regex, so its bars stand plain.
  db.rules = {
      {.id = 1001, .name = "include after write", .flow_pattern = "^i\\|f\\|"},
      {.id = 1002, .name = "command with argument", .flow_pattern = "^s\\|",
       .param_matcher = Matcher::regex("(?:;|&&)"), .param0_matcher = Matcher::prefix("/bin"),
       .param_suffix = ".sh", .script_kind = 1, .script_text = ".php",
       .func_names = std::vector<std::string>{"system", "exec"}, .use_func_names = 1},
      {.id = 1003, .name = "eval of decoded", .flow_pattern = "^e\\|b\\|", .mark_mode = 1,
       .script_kind = 2, .script_code = "upload", .level = 2},
      {.id = 1004, .name = "target write", .flow_pattern = "^f\\|", .use_targets = 1,
       .targets = {"wp-config.php", ".htaccess"},
       .fp_set = {.chains = {{.name = "setup.php", .entries = {"^f\\|i\\|"}}}}, .flags = 2},
      {.id = 1005, .name = "literal", .literal = "o|i|", .flow_match = 1},
      {.id = 1006, .name = "first char", .mail_check = 1, .first_char = 'm', .flow_match = 2},
      {.id = 1007, .name = "danger mark", .flow_pattern = "^i\\|", .match_mode = 2},
      {.id = 1008, .name = "request start", .script_kind = 1, .script_text = "shell.php", .flags = 8},
      {.id = 1009, .name = "read fopen", .flow_pattern = "^o\\|", .param1_matcher = Matcher::prefix("w"),
       .flags = 5},
      {.id = 120002, .name = "internal", .flow_pattern = "^s\\|e\\|", .type = 1},
  };
  // Each id in refs must belong to a rule above. Rule 1001 is shared by groups 1 and 2, rule 1002
  // by groups 2 and 3.
  db.groups = {
      {.id = 1, .name = "files", .always = 1, .refs = {1001, 1004, 1005, 1007}},
      {.id = 2, .name = "code", .always = 1, .refs = {1002, 1003, 1006, 120002, 1001}},
      {.id = 3, .name = "asked", .refs = {1009, 1008, 1002}},
  };
  return db;
}

ScriptRules feature_script_rules() {
  ScriptRules s;
  s.rules = {
      {.id = 2001, .name = "write after upload", .flow_pattern = "^f\\|",
       .param_matcher = Matcher::prefix("/var/www"), .use_targets = 1, .targets = {".php"}},
      {.id = 2002, .name = "literal", .mark_mode = 1, .literal = "s|", .flow_match = 1},
      {.id = 2003, .name = "script", .flow_pattern = "^e\\|", .script_kind = 2, .script_code = "up",
       .fp_set = {.chains = {{.name = "***", .entries = {"^e\\|e\\|"}}}}},
  };
  return s;
}

void write_feature_rules(const std::string& opts_dir) {
  const std::filesystem::path root(opts_dir);
  feature_db().write((root / ".rules").string());
  const std::filesystem::path dir = root / "phpvelk.compiled.rules";
  std::filesystem::create_directories(dir);
  feature_script_rules().write((dir / "upload.srule").string());
  feature_script_rules().write((dir / "any.srule").string());
  ScriptList list;
  // The second string of each entry is the stem of an .srule file written above.
  list.entries = {{"/var/www/upload.php", "upload"}, {"*", "any"}};
  list.write((dir / "autorules.slist").string());
}

}  // namespace velk::rw
