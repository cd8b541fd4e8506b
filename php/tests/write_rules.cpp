// Writes the rule set the PHP extension's tests run under, in either
// database form, into an installation directory:
//
//   velk_php_write_rules --form region|flat [--extra] --scripts DIR OUT
//
// The set follows the starter chains' ids, names and function dictionary,
// so a test keeps its meaning when the compiled starter set replaces it:
//
//   1001    upload then include        include of a non-PHP, temp or upload
//                                      path after move_uploaded_file
//   1003    move_uploaded_file with a PHP-name destination
//   1004    a .php file written then included (within eight calls)
//   1006    decoded data then eval (within eight calls)
//   1008    downloader in a command    a command argument that fetches and
//                                      pipes into a shell (parameter check)
//   1012    include of a stream wrapper or remote URL
//   120001  eval seen                  internal: recorded, never blocks
//   1015    decoded data passed to a command  (only with --extra: the rule
//                                      the reload tests add)
//   1020    unserialize                any unserialize step (a phar's metadata
//                                      read by getMetadata is one)
//   1021    fopen of a PHP name for writing (its mode is argument 1)
//   1022    file_exists or is_file on a phar:// path
//   3001    refused script             a request-start rule: every request to
//                                      a script named refused.php is refused
//                                      (--refused NAME: named NAME.php; the set
//                                      keeps its size for a name of the same
//                                      length)
//
// Besides: the per-script rule 2001 (any rename) for DIR/per_script.php
// only, and a white-list entry that silences 1006 for DIR/whitelisted.php.
// Both forms carry the same per-script rules and white-list (the flat form
// uses the same files for them).
#include <hs/hs.h>
#include <pcre.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "rulewriter/flat_writer.h"
#include "rulewriter/rule_db_writer.h"
#include "rulewriter/script_rules_writer.h"
#include "rulewriter/whitelist_writer.h"

namespace fs = std::filesystem;
using namespace velk::rw;

namespace {

struct Fn {
  const char* name;
  const char* code;
};

// The function dictionary of the starter rules.
const std::vector<Fn> kFunctions = {
    {"include", "i00"},          {"include_once", "i00"},   {"require", "i00"},
    {"require_once", "i00"},     {"eval", "e00"},           {"assert", "a00"},
    {"move_uploaded_file", "u00"}, {"rename", "r00"},       {"copy", "r00"},
    {"file_put_contents", "w00"}, {"fwrite", "w00"},        {"fputs", "w00"},
    {"base64_decode", "d00"},    {"gzinflate", "d00"},      {"gzuncompress", "d00"},
    {"gzdecode", "d00"},         {"str_rot13", "d00"},      {"hex2bin", "d00"},
    {"system", "s04"},           {"exec", "s04"},           {"passthru", "s04"},
    {"shell_exec", "s04"},       {"proc_open", "s04"},      {"popen", "s04"},
    {"mail", "m04"},
    // A method, hooked like a function (slot 0 is its object), and the step
    // that phar metadata hides.
    {"SplFileObject::fwrite", "w00"}, {"unserialize", "z00"},
    // Stream openers a chain may need: fopen with its mode, and the file
    // tests that open a phar.
    {"fopen", "o00"}, {"file_exists", "q00"}, {"is_file", "q00"},
    // A function of an extension that PHP loads after this one (ctype is a
    // shared extension): it is hooked all the same.
    {"ctype_digit", "c00"},
};

// Shared expressions. Flow expressions read newest call first.
const char* kFlowIncludeAfterUpload = "^[iI]\\|(?:[^|]\\|)*[uU]\\|";
const char* kFlowIncludeAfterWrite = "^[iI]\\|(?:[^|]\\|){0,8}[wW]\\|";
const char* kFlowInclude = "^[iI]\\|";
const char* kFlowEvalAfterDecode = "^[eE]\\|(?:[^|]\\|){0,8}[dD]\\|";
const char* kFlowEval = "^[eE]\\|";
const char* kFlowMove = "^[uU]\\|";
const char* kFlowCommandAfterDecode = "^[sS]\\|(?:[^|]\\|){0,8}[dD]\\|";
const char* kFlowUnserialize = "^[zZ]\\|";
const char* kFlowOpen = "^[oO]\\|";
const char* kFlowFileTest = "^[qQ]\\|";
const char* kWriteMode = "[waxc+]";
const char* kPharPath = "^phar://";
const char* kUploadedPath =
    "\\.(?:jpe?g|png|gif|bmp|txt|dat|log|tmp)$|^/tmp/|/uploads?/";
const char* kPhpPath = "\\.php$";
const char* kPhpName = "\\.(?:php[0-9]?|phtml|phar)$";
const char* kWrapper = "^(?:php://(?:input|filter)|data:|phar://|https?://|ftp://|expect://)";
const char* kDownloader = "(?:wget|curl|fetch)\\s[^|]*\\|\\s*(?:ba|z|da)?sh\\b";

void write_common(const fs::path& out, const std::string& scripts) {
  fs::create_directories(out / "phpvelk.compiled.rules");
  write_bytes_file((out / ".velk-lock").string(), "");
  write_bytes_file((out / "rules_whitelist").string(),
                   whitelist_v4_bytes({WlRecord(scripts + "/whitelisted.php", {1006})}));
  ScriptRules{.rules = {{.id = 2001, .name = "rename in the per-script page",
                         .flow_pattern = "^[rR]\\|"}}}
      .write((out / "phpvelk.compiled.rules" / "per_script.srule").string());
  ScriptList{.entries = {{scripts + "/per_script.php", "per_script"}}}.write(
      (out / "phpvelk.compiled.rules" / "autorules.slist").string());
}

// The script name the request-start rule refuses (without ".php").
std::string g_refused = "refused";

void write_region(const fs::path& out, bool extra) {
  RuleDb db;
  for (const Fn& f : kFunctions) db.functions.push_back({f.name, f.code});
  // Parameter patterns are matched anchored at the argument's start.
  db.param_patterns = {{.pattern = std::string("(?s).*?") + kDownloader}};
  db.rules = {
      {.id = 1001, .name = "upload then include", .flow_pattern = kFlowIncludeAfterUpload,
       .param0_matcher = Matcher::regex(kUploadedPath)},
      {.id = 1003, .name = "move_uploaded_file with a PHP-name destination",
       .flow_pattern = kFlowMove, .param1_matcher = Matcher::regex(kPhpName)},
      {.id = 1004, .name = "a .php file written then included",
       .flow_pattern = kFlowIncludeAfterWrite, .param0_matcher = Matcher::regex(kPhpPath)},
      {.id = 1006, .name = "decoded data then eval", .flow_pattern = kFlowEvalAfterDecode},
      {.id = 1008, .name = "downloader in a command", .flow_pattern = "^S\\|"},
      {.id = 1012, .name = "include of a stream wrapper or remote URL",
       .flow_pattern = kFlowInclude,
       .param0_matcher = Matcher::regex(Pattern::regex(kWrapper, PCRE_CASELESS))},
      {.id = 120001, .name = "eval seen", .flow_pattern = kFlowEval},
      {.id = 1020, .name = "unserialize", .flow_pattern = kFlowUnserialize},
      {.id = 1021, .name = "fopen of a PHP name for writing", .flow_pattern = kFlowOpen,
       .param0_matcher = Matcher::regex(kPhpName), .param1_matcher = Matcher::regex(kWriteMode)},
      {.id = 1022, .name = "file test on a phar", .flow_pattern = kFlowFileTest,
       .param0_matcher = Matcher::regex(kPharPath)},
      {.id = 3001, .name = "refused script", .mark_mode = 1, .script_kind = VELK_SCRIPT_SUFFIX,
       .script_text = "/" + g_refused + ".php", .flags = VELK_RULE_FLAG_REQUEST_START},
  };
  std::vector<uint64_t> common = {1001, 1003, 1004, 1006, 1008, 1012, 1020, 1021, 1022};
  if (extra) {
    db.rules.push_back({.id = 1015, .name = "decoded data passed to a command",
                        .flow_pattern = kFlowCommandAfterDecode});
    common.push_back(1015);
  }
  common.push_back(3001);
  db.groups = {{.id = 1, .name = "common", .always = 1, .refs = common},
               {.id = 2, .name = "internal", .always = 1, .refs = {120001}}};
  db.write((out / ".rules").string());
}

// State bits of the flat form; pattern bits lie above the fixed bits 0..15.
enum : uint32_t {
  kParamsBit = 3,  // set by function flag 0x8; a rule requiring it marks the call
  kBitIncludeAfterUpload = 20,
  kBitIncludeAfterWrite,
  kBitInclude,
  kBitEvalAfterDecode,
  kBitEval,
  kBitMove,
  kBitDownloader,
  kBitUploadedPath,
  kBitPhpPath,
  kBitWrapper,
  kBitPhpName,
  kBitCommandAfterDecode,
  kBitRefusedScript,
  kBitUnserialize,
  kBitOpen,
  kBitFileTest,
  kBitOpenPhpName,
  kBitWriteMode,
  kBitPharPath,
};

FlatRule frule(int32_t id, const char* name, std::vector<uint32_t> required) {
  FlatRule r;
  r.id = id;
  r.group = 0;
  r.name = name;
  r.required = std::move(required);
  return r;
}

void write_flat(const fs::path& out, bool extra) {
  FlatFile f;
  f.signature = 13;
  // Bit 1 set means "no clear record fired": the per-script rules are tried
  // when no rule of the function matched.
  f.initial_bits = {1};
  const unsigned single = HS_FLAG_SINGLEMATCH;
  f.databases = {
      // 0: flow
      {{kFlowIncludeAfterUpload, kBitIncludeAfterUpload, single},
       {kFlowIncludeAfterWrite, kBitIncludeAfterWrite, single},
       {kFlowInclude, kBitInclude, single},
       {kFlowEvalAfterDecode, kBitEvalAfterDecode, single},
       {kFlowEval, kBitEval, single},
       {kFlowMove, kBitMove, single},
       {kFlowCommandAfterDecode, kBitCommandAfterDecode, single},
       {kFlowUnserialize, kBitUnserialize, single},
       {kFlowOpen, kBitOpen, single},
       {kFlowFileTest, kBitFileTest, single}},
      // 1: the included path
      {{kUploadedPath, kBitUploadedPath, single},
       {kPhpPath, kBitPhpPath, single},
       {kWrapper, kBitWrapper, single | HS_FLAG_CASELESS}},
      // 2: every command argument
      {{kDownloader, kBitDownloader, single}},
      // 3: the destination of a move
      {{kPhpName, kBitPhpName, single}},
      // 4: the script name, at request start
      {{"/" + g_refused + "\\.php$", kBitRefusedScript, single}},
      // 5: the path fopen opens; 6: its mode; 7: a file test's path
      {{kPhpName, kBitOpenPhpName, single}},
      {{kWriteMode, kBitWriteMode, single}},
      {{kPharPath, kBitPharPath, single}},
  };
  FlatFunction rinit;
  rinit.flags = 0x10;
  rinit.script_db = 4;
  rinit.rules = {frule(3001, "refused script", {kBitRefusedScript})};
  f.rinit = std::move(rinit);
  f.groups = {{.id = 1, .always = 1}};
  for (const Fn& fn : kFunctions) {
    FlatFunction r;
    r.name = fn.name;
    r.letter = static_cast<int8_t>(fn.code[0]);
    switch (fn.code[0]) {
      case 'i':
        r.flags = 0x4 | 0x20;
        r.flow_db = 0;
        r.first_param_db = 1;
        r.rules = {frule(1001, "upload then include", {kBitIncludeAfterUpload, kBitUploadedPath}),
                   frule(1004, "a .php file written then included",
                         {kBitIncludeAfterWrite, kBitPhpPath}),
                   frule(1012, "include of a stream wrapper or remote URL",
                         {kBitInclude, kBitWrapper})};
        break;
      case 'e':
        r.flags = 0x4;
        r.flow_db = 0;
        r.rules = {frule(1006, "decoded data then eval", {kBitEvalAfterDecode}),
                   frule(120001, "eval seen", {kBitEval})};
        break;
      case 'u':
        r.flags = 0x4 | 0x40;
        r.flow_db = 0;
        r.second_param_db = 3;
        r.rules = {frule(1003, "move_uploaded_file with a PHP-name destination",
                         {kBitMove, kBitPhpName})};
        break;
      case 's':
        r.flags = 0x4 | 0x8;
        r.flow_db = 0;
        r.param_db = 2;
        r.rules = {frule(1008, "downloader in a command", {kParamsBit, kBitDownloader})};
        if (extra)
          r.rules.push_back(
              frule(1015, "decoded data passed to a command", {kBitCommandAfterDecode}));
        break;
      case 'o':
        r.flags = 0x4 | 0x20 | 0x40;
        r.flow_db = 0;
        r.first_param_db = 5;
        r.second_param_db = 6;
        r.rules = {frule(1021, "fopen of a PHP name for writing",
                         {kBitOpen, kBitOpenPhpName, kBitWriteMode})};
        break;
      case 'q':
        r.flags = 0x4 | 0x20;
        r.flow_db = 0;
        r.first_param_db = 7;
        r.rules = {frule(1022, "file test on a phar", {kBitFileTest, kBitPharPath})};
        break;
      case 'z':
        r.flags = 0x4;
        r.flow_db = 0;
        r.rules = {frule(1020, "unserialize", {kBitUnserialize})};
        break;
      default:
        break;
    }
    f.functions.push_back(std::move(r));
  }
  write_flat_file((out / ".rules.v2").string(), f);
}

int usage() {
  std::fprintf(stderr,
               "usage: velk_php_write_rules --form region|flat [--extra] [--refused NAME] --scripts DIR "
               "OUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string form, scripts, out;
  bool extra = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--form" && i + 1 < argc) {
      form = argv[++i];
    } else if (a == "--scripts" && i + 1 < argc) {
      scripts = argv[++i];
    } else if (a == "--refused" && i + 1 < argc) {
      g_refused = argv[++i];
    } else if (a == "--extra") {
      extra = true;
    } else if (out.empty() && !a.empty() && a[0] != '-') {
      out = a;
    } else {
      return usage();
    }
  }
  if ((form != "region" && form != "flat") || scripts.empty() || out.empty()) return usage();
  try {
    write_common(out, scripts);
    if (form == "region") {
      write_region(out, extra);
    } else {
      write_flat(out, extra);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velk_php_write_rules: %s\n", e.what());
    return 1;
  }
  return 0;
}
