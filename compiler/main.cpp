// velk_rules: the rule compiler's command line.
//
//   velk_rules lint SRC... [--forms F]
//   velk_rules compile SRC... -o DIR [--forms F]
//   velk_rules test SRC... [--forms F] [--json]
//   velk_rules explain SRC FUNCTION FLOW [--script S] [--arg A]... [--level N] [--group N] [--form F]
//   velk_rules install SRC|DIR [--root DIR] [--source SRC]
//   velk_rules whitelist-from-log LOG [--min-count N]
//   velk_rules status [--root DIR]
//   velk_rules diff [SET] SET [--root DIR]
//   velk_rules rollback [--root DIR]
//   velk_rules provenance list|clear [--dir DIR]
//
// Exit status: 0 success, 1 findings (errors in the source, failing cases,
// a refused install), 2 usage errors.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compiler/build.h"
#include "compiler/cases.h"
#include "compiler/diff.h"
#include "compiler/flat.h"
#include "compiler/logscan.h"
#include "compiler/metrics.h"
#include "compiler/provenance_cmd.h"
#include "compiler/run.h"
#include "compiler/source.h"
#include "include/velk/inputs.h"
#include "installer/install.h"

#ifndef VELK_RULES_DEFAULT_ROOT
// Must be a string literal, because the help text of install pastes it between two others. It is
// the root when --root is absent, and the directory compile refuses to write to.
#define VELK_RULES_DEFAULT_ROOT "/usr/share/velk-php-opts/"
#endif

namespace vc = velk::compiler;

namespace {

constexpr int kOk = 0;
constexpr int kFindings = 1;
constexpr int kUsage = 2;

const char kMainHelp[] =
    "usage: velk_rules COMMAND [ARGS]\n"
    "\n"
    "Compiles, checks and installs rule sets written in the YAML rule source format\n"
    "(docs/RULES.md).\n"
    "\n"
    "commands:\n"
    "  lint SRC                 report every error and warning of a source\n"
    "  compile SRC -o DIR       write an installation directory\n"
    "  test SRC                 compile, load through the engine, run the source's tests\n"
    "  explain SRC FN FLOW      the engine's verdict for one call, and why\n"
    "  install SRC|DIR          install a compiled set safely into the options directory\n"
    "  status                   the live generation, what it loads, the generations kept\n"
    "  diff [SET] SET           rules that differ between two sets (default: the live one)\n"
    "  rollback                 make the previous generation live again\n"
    "  whitelist-from-log LOG   white-list entries that would silence a verdict log\n"
    "  metrics FILE...          the pools' verdict counters as Prometheus text\n"
    "  provenance list|clear    the files PHP wrote from requests\n"
    "\n"
    "'velk_rules COMMAND --help' describes each. Exit status: 0 success, 1 findings\n"
    "(source errors, failing tests, refused install), 2 usage errors.\n";

struct Help {
  const char* name;
  const char* text;
};

// A command that goes through parse() needs an entry under exactly the name it passes there, since
// parse() hands the result of help_of() straight to fputs, which must not get a null pointer.
const Help kHelps[] = {
    {"lint",
     "usage: velk_rules lint SRC... [--forms dump,flat]\n"
     "\n"
     "Reads SRC (a .yaml file, or a directory of them merged in name order; several\n"
     "SRC are merged in the order given, as one directory's files) and prints\n"
     "every problem as FILE:LINE:COL: error|warning|note: TEXT. With --forms flat (or\n"
     "dump,flat) also what the flat form cannot express exactly. Notes name the rules\n"
     "whose flow test needs a regular expression (not a literal or first-character\n"
     "test) and the flat tests that need PCRE confirmation.\n"
     "Exit 0 clean (warnings allowed), 1 errors, 2 usage.\n"},
    {"compile",
     "usage: velk_rules compile SRC... -o DIR [--forms dump,flat]\n"
     "\n"
     "Writes every file of an installation into DIR (.rules, .rulesdump, .velk-lock,\n"
     "rules_whitelist, applications/, phpvelk.compiled.rules/, pd-combined-compiled,\n"
     "and .rules.v2 with the flat form). Default form: dump. DIR is replaced only when\n"
     "it is empty or an earlier output; a failed compile leaves it untouched.\n"
     "Exit 0 written, 1 source errors, 2 usage.\n"},
    {"test",
     "usage: velk_rules test SRC... [--forms dump,flat] [--json]\n"
     "\n"
     "Compiles SRC into a temporary directory, loads each form through the engine's\n"
     "loader as a worker would and runs every case under tests:. Prints one line per\n"
     "failing case and 'N passed, M failed'; --json prints one JSON object instead.\n"
     "Exit 0 all passed, 1 failures or source errors, 2 usage.\n"},
    {"explain",
     "usage: velk_rules explain SRC FUNCTION FLOW [--script S] [--arg A]... [--level N]\n"
     "                          [--group N] [--form dump|flat] [--get NAME=VALUE]...\n"
     "                          [--post NAME=VALUE]... [--cookie NAME=VALUE]...\n"
     "                          [--header NAME=VALUE]... [--body TEXT] [--content-type T]\n"
     "                          [--fact FACT]...\n"
     "\n"
     "Compiles SRC into a temporary directory, runs the engine's check for one call and\n"
     "prints its verdict, then for every rule tried, in order, the step at which it\n"
     "was refused or that it matched (flat form: the scan hits and the missing bits).\n"
     "The call runs in a request with the inputs given (--fact: a fact of the call,\n"
     "written_by_request); a request condition shows which input occurs where.\n"
     "Exit 0, 1 source errors, 2 usage.\n"},
    {"install",
     "usage: velk_rules install SRC|DIR [--root DIR] [--source SRC] [--forms F] [--verbose]\n"
     "\n"
     "Installs a compiled set (DIR, or SRC compiled first, in the --forms given) into\n"
     "the options directory\n"
     "(default " VELK_RULES_DEFAULT_ROOT ", --root for another). The set is staged and\n"
     "checked first, including the source's tests (those of SRC; for a compiled DIR,\n"
     "those of --source SRC, else of the source compile embedded in DIR/source/, else\n"
     "none, which it says). It becomes a new generation, made live for every worker at\n"
     "once by one rename of the link 'current'.\n"
     "Exit 0 installed, 1 refused (the live set is unchanged), 2 usage.\n"},
    {"status",
     "usage: velk_rules status [--root DIR]\n"
     "\n"
     "Prints the live generation, whether and in which form it loads through the\n"
     "engine's loader (with the file used and the set's signature), and every\n"
     "generation kept, with its time and whether it carries its rule source.\n"
     "Exit 0, 1 the live set does not load or DIR is unreadable, 2 usage.\n"},
    {"diff",
     "usage: velk_rules diff [SET] SET [--root DIR]\n"
     "\n"
     "Compares the rule sources of two sets, each 'live', a generation id (see status),\n"
     "a compiled directory (its embedded source) or a rule source; with one SET, the\n"
     "live set against it. Prints one line per rule, group, function or white-list\n"
     "entry that was removed (-), added (+) or changed (~).\n"
     "Exit 0 same, 1 different or unreadable, 2 usage.\n"},
    {"rollback",
     "usage: velk_rules rollback [--root DIR] [--verbose]\n"
     "\n"
     "Makes the previous generation (the one live last before the live one) live again,\n"
     "by the same one-step switch as install; a second rollback undoes the first. The\n"
     "generation left stays. Exit 0 rolled back, 1 nothing to roll back to, 2 usage.\n"},
    {"whitelist-from-log",
     "usage: velk_rules whitelist-from-log LOG [--min-count N] [--key FILE]\n"
     "                                  [--include-blocked] [--allow-global] [--dry-run]\n"
     "\n"
     "Reads a JSON verdict log and prints, in the rule source format, the white-list\n"
     "entries (rule ids per script) that would silence what fired at least N times\n"
     "(default 1), with the counts as comments. Only lines the extension provably\n"
     "wrote count: with --key (the file velk.log_key names), lines whose MAC is good,\n"
     "wherever they stand; without it, only lines that are one JSON object from their\n"
     "first byte (the extension's own velk.log, not PHP's error log, where any\n"
     "application writes too). Blocked verdicts and entries for every script are\n"
     "left out unless --include-blocked / --allow-global. --dry-run prints, instead,\n"
     "the past verdicts each entry would silence. Exit 0, 1 unreadable log, 2 usage.\n"},
    {"metrics",
     "usage: velk_rules metrics FILE... [-o OUT]\n"
     "\n"
     "Reads the pools' verdict counter files (velk.metrics_file) and writes their\n"
     "counts as Prometheus text, to OUT (replaced in one rename, for node_exporter's\n"
     "textfile collector: name it *.prom in its directory) or standard output. The\n"
     "pool label is a file's name without its directory and '.counters'. Exit 0, 1\n"
     "when a file is not a counter file (the others are still written), 2 usage.\n"},
};

const char* help_of(const std::string& cmd) {
  for (const Help& h : kHelps)
    if (cmd == h.name) return h.text;
  return nullptr;
}

// Returns the exit status so that a command can report and leave in one statement, as in return
// usage(...).
int usage(const std::string& cmd, const std::string& why) {
  std::fprintf(stderr, "velk_rules %s: %s\n", cmd.c_str(), why.c_str());
  std::fprintf(stderr, "Try 'velk_rules %s --help'.\n", cmd.c_str());
  return kUsage;
}

// GNU-style options through getopt_long: "--name value", "--name=value",
// "-o value", flags, options anywhere among the operands; a lone "--" ends
// the options. Each command lists its own options; "--help" and "-h" print
// its usage text.
struct Args {
  // Operands in the order given, including those that stood between options.
  std::vector<std::string> positional;
  // Option name to all its values in the order given. Repeatable options such as --arg read the
  // whole list, the others take the last through one().
  std::map<std::string, std::vector<std::string>> values;
  // Holds a name only when the flag was given, so count() is enough to test it.
  std::map<std::string, bool> flags;
};

// argv[0] is the command's name (getopt_long starts after it).
bool parse(const std::string& cmd, int argc, char** argv, const std::vector<std::string>& valued,
           const std::vector<std::string>& boolean, Args* out, int* rc) {
  // A false result means the command is over and must return *rc, which is kOk after --help and
  // kUsage after a bad option; it does not by itself mean an error.
  std::vector<option> longs;
  std::string shorts = ":h";  // ':' first: a missing value is told apart from an unknown option
  // The option table below stores c_str() pointers into these strings, so the list must be
  // complete before the table is built and must live until the scan ends.
  std::vector<std::string> names;
  for (const std::string& n : valued) names.push_back(n);
  for (const std::string& n : boolean) names.push_back(n);
  names.push_back("help");
  for (size_t k = 0; k < names.size(); ++k) {
    // The names with a value were put in first, so the index alone tells the two kinds apart.
    const bool has_value = k < valued.size();
    // One-letter names go into the short option string: for compile, "o" turns ":h" into ":ho:",
    // the last colon meaning that it takes a value.
    if (names[k].size() == 1) {
      shorts += names[k];
      if (has_value) shorts += ':';
      continue;
    }
    // Codes start at 256, above every character, so they cannot collide with a short option, ':'
    // or '?'. In compile, "output" is names[1] and gets 257, which is mapped back to its name
    // below.
    longs.push_back({names[k].c_str(), has_value ? required_argument : no_argument, nullptr, static_cast<int>(256 + k)});
  }
  // getopt_long finds the end of the table by this all-zero entry.
  longs.push_back({nullptr, 0, nullptr, 0});
  optind = 0;  // a fresh scan (GNU: also resets its internal state)
  // Silences getopt's own messages; usage() reports the problem instead.
  opterr = 0;
  for (;;) {
    int index = -1;
    const int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), &index);
    if (c == -1) break;
    // The scan has already moved past the offending word, so it is the one before optind.
    const std::string bad = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    // The comma operator stores the status in *rc first and then returns false.
    if (c == '?') return *rc = usage(cmd, "unknown option '" + (optopt != 0 ? "-" + std::string(1, char(optopt)) : bad) + "'"), false;
    if (c == ':') return *rc = usage(cmd, "option '" + bad + "' needs a value"), false;
    std::string name;
    if (c >= 256) name = names[static_cast<size_t>(c - 256)];
    else name = std::string(1, static_cast<char>(c));
    // Help ends the scan at once, before the command checks its operands, so 'velk_rules compile
    // --help' works without a SRC.
    if (name == "help" || name == "h") {
      std::fputs(help_of(cmd), stdout);
      *rc = kOk;
      return false;
    }
    // Whatever is not in the boolean list was declared with a value, so optarg belongs to it.
    if (std::find(boolean.begin(), boolean.end(), name) != boolean.end()) out->flags[name] = true;
    else out->values[name].push_back(optarg != nullptr ? optarg : "");
  }
  // getopt_long has moved the operands behind the options by now, so they run from optind to the
  // end, along with everything after a lone "--".
  for (int k = optind; k < argc; ++k) out->positional.push_back(argv[k]);
  return true;
}

// When an option is repeated the last value wins: --root A --root B gives B.
std::optional<std::string> one(const Args& a, const std::string& name) {
  auto it = a.values.find(name);
  if (it == a.values.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

// Diagnostics go to standard error, which leaves standard output to the command's result.
void print_diags(const std::vector<vc::Diagnostic>& diags) {
  for (const vc::Diagnostic& d : diags) std::fprintf(stderr, "%s\n", vc::format(d).c_str());
}

bool has_error(const std::vector<vc::Diagnostic>& diags) {
  for (const vc::Diagnostic& d : diags)
    if (d.level == vc::Diagnostic::kError) return true;
  return false;
}

// Without --forms the caller's value is left untouched, so the default is the one Forms is
// constructed with. On a bad value *rc holds the usage status.
bool forms_option(const std::string& cmd, const Args& a, vc::Forms* forms, int* rc) {
  if (auto f = one(a, "forms")) {
    if (!vc::parse_forms(*f, forms)) {
      *rc = usage(cmd, "--forms takes dump, flat or dump,flat, not '" + *f + "'");
      return false;
    }
  }
  return true;
}

// A temporary directory removed with everything in it.
class Scratch {
 public:
  // mkdtemp writes the unique name over the X's in place, hence the modifiable copy. path_ is set
  // only on success, and its being empty is how ok() and the destructor recognise a failure.
  Scratch() {
    std::string t = (std::filesystem::temp_directory_path() / "velk-rules-XXXXXX").string();
    if (mkdtemp(t.data()) != nullptr) path_ = t;
  }
  // Uses the overload with an error code because an exception must not leave a destructor; what
  // cannot be removed is left behind silently.
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // False, with a message, when the directory could not be made.
  bool ok(const char* cmd) const {
    if (path_.empty()) std::fprintf(stderr, "velk_rules %s: cannot make a temporary directory\n", cmd);
    return !path_.empty();
  }

 private:
  std::string path_;
};

// Reads and compiles src into out (a fresh directory). Prints diagnostics.
bool read_and_compile(const std::vector<std::string>& path, const vc::Forms& forms, const std::string& out,
                      vc::Source* src, vc::CompileSummary* summary) {
  // Reading and compiling add to the same list, so each way out prints everything gathered up to
  // then, once.
  std::vector<vc::Diagnostic> diags;
  if (!vc::read_source(path, src, &diags)) {
    print_diags(diags);
    return false;
  }
  vc::CompileOptions opts;
  opts.forms = forms;
  // Progress is asked for only when standard error is a terminal, which keeps it out of logs and
  // pipes.
  opts.progress = isatty(2);
  if (!vc::compile_source(*src, out, opts, summary, &diags)) {
    print_diags(diags);
    return false;
  }
  print_diags(diags);  // warnings
  return true;
}

int cmd_lint(int argc, char** argv) {
  Args a;
  int rc = kOk;
  if (!parse("lint", argc, argv, {"forms"}, {}, &a, &rc)) return rc;
  if (a.positional.empty()) return usage("lint", "needs a SRC");
  vc::Forms forms;
  if (!forms_option("lint", a, &forms, &rc)) return rc;
  vc::Source src;
  std::vector<vc::Diagnostic> diags;
  // The further checks look at the source's rules, so they run only on one that was read
  // successfully; the reader's diagnostics are printed in both cases.
  const bool ok = vc::read_source(a.positional, &src, &diags);
  if (ok) {
    // Rules whose flow test stays a regular expression.
    for (const vc::Rule& r : src.rules)
      if (vc::cheapest_flow(r.flow).flow_match == VELK_FLOW_MATCH_PATTERN)
        diags.push_back({vc::Diagnostic::kNote, r.flow.pos,
                         "rule " + std::to_string(r.id) +
                             ": flow test needs a regular expression (not a literal prefix or first "
                             "character), one PCRE call per check"});
    // Checked only on request, because a source meant for the dump form alone may use features the
    // flat form refuses.
    if (forms.flat) {
      for (vc::Diagnostic& d : vc::flat_refusals(src)) diags.push_back(d);
      for (vc::Diagnostic& d : vc::flat_notes(src)) diags.push_back(d);
    }
  }
  print_diags(diags);
  // The status follows the level of the diagnostics: a flat refusal is an error and gives 1, while
  // warnings and notes alone give 0.
  return has_error(diags) ? kFindings : kOk;
}

int cmd_compile(int argc, char** argv) {
  Args a;
  int rc = kOk;
  if (!parse("compile", argc, argv, {"o", "output", "forms"}, {}, &a, &rc)) return rc;
  if (a.positional.empty()) return usage("compile", "needs a SRC");
  // Both spellings are accepted; when both are given, -o wins over --output.
  auto out = one(a, "o");
  if (!out) out = one(a, "output");
  if (!out) return usage("compile", "needs -o DIR");
  vc::Forms forms;
  if (!forms_option("compile", a, &forms, &rc)) return rc;
  // The live options directory changes only through the safe install: a
  // compile would swap it under the workers without the lock.
  auto dir_of = [](const std::string& p) {
    std::error_code ec;
    // Resolves links and ".." in the part that exists and accepts a path whose end does not, as
    // the output directory may still have to be made.
    std::filesystem::path c = std::filesystem::weakly_canonical(p, ec);
    if (c.filename().empty()) c = c.parent_path();  // "dir/" names dir
    // A path that cannot be resolved becomes the empty path. If that happens to both sides they
    // compare equal and the compile is refused.
    return ec ? std::filesystem::path() : c;
  };
  // Runs before anything is read or written. Comparing resolved paths catches the live directory
  // when it is spelled with a trailing slash, relatively or through a link.
  if (dir_of(*out) == dir_of(VELK_RULES_DEFAULT_ROOT)) {
    std::fprintf(stderr, "velk_rules compile: %s is the live options directory; compile elsewhere and use "
                         "velk_rules install\n", out->c_str());
    return kFindings;
  }
  vc::Source src;
  vc::CompileSummary summary;
  if (!read_and_compile(a.positional, forms, *out, &src, &summary)) return kFindings;
  std::printf("%s: %s\n", out->c_str(), vc::summary_line(summary).c_str());
  return kOk;
}

// Returns the text without surrounding quotes; the format strings supply those. The bytes are
// taken as unsigned so that those from 0x80 up are not mistaken for control characters and pass
// through unchanged.
std::string json_escape(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') o += '\\', o += char(c);
    else if (c == '\n') o += "\\n";
    else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else o += char(c);
  }
  return o;
}

// Gives the forms in a fixed order, dump before flat, whatever the order on the command line.
std::vector<vc::Form> form_list(const vc::Forms& f) {
  std::vector<vc::Form> v;
  if (f.dump) v.push_back(vc::Form::kDump);
  if (f.flat) v.push_back(vc::Form::kFlat);
  return v;
}

int cmd_test(int argc, char** argv) {
  Args a;
  int rc = kOk;
  if (!parse("test", argc, argv, {"forms"}, {"json"}, &a, &rc)) return rc;
  if (a.positional.empty()) return usage("test", "needs a SRC");
  vc::Forms forms;
  if (!forms_option("test", a, &forms, &rc)) return rc;
  // Must stay in scope until the cases have run, because its destructor deletes the compiled set
  // they are loaded from.
  Scratch tmp;
  if (!tmp.ok("test")) return kFindings;
  vc::Source src;
  vc::CompileSummary summary;
  // A subdirectory that does not exist yet, so the compiler starts from a fresh output directory.
  const std::string dir = tmp.path() + "/opts";
  if (!read_and_compile(a.positional, forms, dir, &src, &summary)) return kFindings;
  std::vector<vc::CaseResult> results;
  std::string error;
  // False means that the cases could not be run, with the reason in error; a case that fails is an
  // entry in results instead.
  if (!vc::run_cases(src, dir, form_list(forms), &results, &error)) {
    std::fprintf(stderr, "velk_rules test: %s\n", error.c_str());
    return kFindings;
  }
  size_t passed = 0, failed = 0;
  // The conditional picks one of the two counters and the increment applies to that one.
  for (const auto& r : results) (r.passed ? passed : failed)++;
  if (a.flags.count("json")) {
    std::printf("{\"passed\":%zu,\"failed\":%zu,\"cases\":[", passed, failed);
    bool first = true;
    for (const auto& r : results) {
      // Names and files come from the rule source and may hold quotes or line breaks, so each goes
      // through json_escape. The leading comma is left out for the first object only.
      std::printf("%s{\"name\":\"%s\",\"file\":\"%s\",\"line\":%d,\"form\":\"%s\",\"passed\":%s,"
                  "\"expected\":{\"chain\":%d,\"recognizer\":%d,\"result\":%d},"
                  "\"got\":{\"chain\":%d,\"recognizer\":%d,\"result\":%d,\"rule_name\":\"%s\",\"category\":%d}}",
                  first ? "" : ",", json_escape(r.test->name).c_str(), json_escape(r.test->pos.file).c_str(),
                  r.test->pos.line, vc::form_name(r.form), r.passed ? "true" : "false", r.test->chain,
                  r.test->recognizer, r.test->result, r.got.chain_id, r.got.recognizer, r.got.result,
                  json_escape(r.got.rule_name).c_str(), r.got.category);
      first = false;
    }
    std::printf("]}\n");
  } else {
    for (const auto& r : results)
      if (!r.passed) std::printf("%s\n", vc::failure_line(r).c_str());
    std::printf("%zu passed, %zu failed\n", passed, failed);
  }
  // The status is the same in both output styles, so a script can rely on it without reading the
  // JSON.
  return failed ? kFindings : kOk;
}

int cmd_explain(int argc, char** argv) {
  Args a;
  int rc = kOk;
  if (!parse("explain", argc, argv,
             {"script", "arg", "level", "group", "form", "get", "post", "cookie", "header", "body",
              "content-type", "fact"},
             {}, &a, &rc))
    return rc;
  // Exactly three operands, so a FLOW containing '|' or spaces has to be quoted in the shell to
  // arrive as one.
  if (a.positional.size() != 3) return usage("explain", "needs SRC FUNCTION FLOW");
  vc::Call call;
  call.function = a.positional[1];
  call.flow = a.positional[2];
  if (call.flow.empty()) return usage("explain", "FLOW must not be empty");
  if (auto s = one(a, "script")) call.script = *s;
  // Keeps the order of the --arg options, so the first one given is the first element of the
  // call's arguments.
  if (a.values.count("arg")) call.args = a.values["arg"];
  if (call.args.size() > 10) return usage("explain", "a call has at most ten arguments");
  static const std::pair<const char*, int> kSources[] = {
      {"get", VELK_INPUT_GET}, {"post", VELK_INPUT_POST}, {"cookie", VELK_INPUT_COOKIE},
      {"header", VELK_INPUT_HEADER}};
  for (const auto& [opt, source] : kSources) {
    // Tests with count() because operator[] would add an empty entry for an option that was not
    // given.
    if (!a.values.count(opt)) continue;
    for (const std::string& kv : a.values[opt]) {
      // Splits at the first '=' so that a value may contain more of them: a=b=c gives the name a
      // and the value b=c.
      const size_t eq = kv.find('=');
      if (eq == std::string::npos) return usage("explain", std::string("--") + opt + " takes NAME=VALUE");
      const std::string name = kv.substr(0, eq);
      // Outside headers the name is recorded as an input too: --get id=5 adds a key input with the
      // text id and a value input with the text 5. --header adds the value alone.
      if (source != VELK_INPUT_HEADER) call.request.inputs.push_back({source, VELK_INPUT_KEY, name, name});
      call.request.inputs.push_back({source, VELK_INPUT_VALUE, name, kv.substr(eq + 1)});
    }
  }
  if (auto b = one(a, "body")) call.request.body = *b;
  if (auto t = one(a, "content-type")) call.request.content_type = *t;
  if (a.values.count("fact")) {
    for (const std::string& f : a.values["fact"]) {
      if (f != "written_by_request") return usage("explain", "--fact takes written_by_request");
      call.request.call_facts |= VELK_FACT_WRITTEN_BY_REQUEST;
    }
  }
  // std::stoi throws both for text that is no number and for one out of range. Catching it here
  // makes that a usage error with status 2; the handler in main would return 1.
  try {
    if (auto l = one(a, "level")) call.level = std::stoi(*l);
    if (auto g = one(a, "group")) call.group = std::stoi(*g);
  } catch (const std::exception&) {
    return usage("explain", "--level and --group take numbers");
  }
  vc::Forms forms;
  vc::Form form = vc::Form::kDump;
  if (auto f = one(a, "form")) {
    // Two settings have to change together: form selects what the engine loads, and forms.flat
    // makes the compiler write it.
    if (*f == "flat") form = vc::Form::kFlat, forms.flat = true;
    else if (*f != "dump") return usage("explain", "--form takes dump or flat");
  }
  Scratch tmp;
  if (!tmp.ok("explain")) return kFindings;
  vc::Source src;
  vc::CompileSummary summary;
  const std::string dir = tmp.path() + "/opts";
  if (!read_and_compile({a.positional[0]}, forms, dir, &src, &summary)) return kFindings;
  // Declared after the scratch directory and therefore destroyed before it, so the files are still
  // there for as long as the engine exists.
  vc::Engine engine;
  std::string error;
  if (!engine.load(dir, form, "", &error)) {
    std::fprintf(stderr, "velk_rules explain: %s\n", error.c_str());
    return kFindings;
  }
  vc::explain(src, engine, call, std::cout);
  return kOk;
}

int cmd_install(int argc, char** argv) {
  Args a;
  int rc = kOk;
  if (!parse("install", argc, argv, {"root", "source", "forms"}, {"verbose"}, &a, &rc)) return rc;
  if (a.positional.size() != 1) return usage("install", "needs exactly one SRC or DIR");
  const std::string root = one(a, "root").value_or(VELK_RULES_DEFAULT_ROOT);
  const std::string given = a.positional[0];
  Scratch tmp;
  if (!tmp.ok("install")) return kFindings;
  // Stays the given path for a compiled DIR and is replaced by the scratch output when a source
  // has to be compiled first.
  std::string compiled = given;
  // Holds the source whose test cases guard the install; when it stays empty, no check is attached
  // below.
  std::optional<vc::Source> src;
  std::error_code ec;
  // The lock file marks a compiled directory, since compile writes one into its output. Anything
  // else, including a path that does not exist, is treated as a rule source and left for the
  // reader to report on.
  const bool is_install_dir = std::filesystem::exists(std::filesystem::path(given) / ".velk-lock", ec);
  if (!is_install_dir) {
    // A rule source: compile it first.
    src.emplace();
    vc::CompileSummary summary;
    compiled = tmp.path() + "/compiled";
    vc::Forms forms;
    // --forms matters only here; a directory that is already compiled keeps the forms it was
    // compiled with.
    if (!forms_option("install", a, &forms, &rc)) return rc;
    if (!read_and_compile({given}, forms, compiled, &*src, &summary)) return kFindings;
  } else {
    // A compiled DIR: its tests are those of the source it names, or of
    // the source compile embedded in it.
    std::optional<std::string> s = one(a, "source");
    const std::string embedded = given + "/source";
    // A source named with --source takes precedence over the embedded one.
    if (!s && std::filesystem::is_directory(embedded, ec)) s = embedded;
    if (s) {
      src.emplace();
      std::vector<vc::Diagnostic> diags;
      // A source that was found but cannot be read stops the install; going on would skip the
      // tests without saying so.
      if (!vc::read_source(*s, &*src, &diags)) {
        print_diags(diags);
        return kFindings;
      }
    } else {
      // Having no source is reported but does not stop the install, which then goes ahead without
      // test cases.
      std::fprintf(stderr, "velk_rules install: %s carries no rule source, so no tests are run "
                           "(give --source SRC to run them)\n", given.c_str());
    }
  }
  velk::install::Options opts;
  opts.root = root;
  opts.verbose = a.flags.count("verbose") > 0;
  if (src) {
    // The lambda keeps this plain pointer, so src must not be reset or go out of scope before
    // install_compiled returns.
    const vc::Source* s = &*src;
    opts.check_staged = [s](const std::string& staged, std::string* why) {
      // The dump form is tested in each case, the flat form only when the staged set has a
      // .rules.v2.
      std::vector<vc::Form> forms{vc::Form::kDump};
      std::error_code e;
      if (std::filesystem::exists(staged + "/.rules.v2", e)) forms.push_back(vc::Form::kFlat);
      std::vector<vc::CaseResult> results;
      // Here run_cases fills *why itself. When the cases ran but one failed, the loop below names
      // the first failure and refuses the install.
      if (!vc::run_cases(*s, staged, forms, &results, why)) return false;
      for (const auto& r : results)
        if (!r.passed) {
          *why = "staged rules fail a test: " + vc::failure_line(r);
          return false;
        }
      return true;
    };
  }
  std::string error;
  velk::install::Report report;
  // The installer reports through this pointer; the generation printed at the end is read from it
  // after success only.
  opts.report = &report;
  if (velk::install::install_compiled(compiled, opts, &error) != 0) {
    std::fprintf(stderr, "velk_rules install: %s\n", error.c_str());
    return kFindings;
  }
  if (src) std::printf("ran the source's %zu tests on the staged set\n", src->tests.size());
  std::printf("installed into %s (generation %s)\n", root.c_str(), report.generation.c_str());
  return kOk;
}

// Formats in UTC, as the final Z says, so the output does not depend on the machine's time zone: 0
// gives 1970-01-01T00:00:00Z.
std::string when(int64_t t) {
  char buf[64];
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int cmd_status(int argc, char** argv) {
  Args a;
  int rc = kOk;
  if (!parse("status", argc, argv, {"root"}, {}, &a, &rc)) return rc;
  if (!a.positional.empty()) return usage("status", "takes no operands");
  const std::string root = one(a, "root").value_or(VELK_RULES_DEFAULT_ROOT);
  velk::install::Status st;
  std::string error;
  // Without a readable status there is nothing to list, so this failure ends the command, unlike a
  // set that does not load.
  if (!velk::install::read_status(root, &st, &error)) {
    std::fprintf(stderr, "velk_rules status: %s\n", error.c_str());
    return kFindings;
  }
  std::printf("root: %s\n", st.root.c_str());
  // Tells apart three cases: a live generation, files lying directly in the root, and nothing
  // installed.
  if (!st.live.empty()) std::printf("live generation: %s\n", st.live.c_str());
  else if (st.layout_without_generations) std::printf("live generation: none (files installed in the root by an earlier installer)\n");
  else std::printf("live generation: none\n");
  // What a worker loads from it now, through the engine's own loader.
  vc::LoadedSet live;
  // A set that does not load changes the status to 1 but does not stop the command, so the
  // generations that could be rolled back to are still listed.
  if (vc::load_installed(root, &live)) {
    std::printf("loads: yes, %s form, from %s\nsignature: %lld\n", live.flat ? "flat" : "region-dump",
                live.path.c_str(), static_cast<long long>(live.signature));
  } else {
    std::printf("loads: no (loader result %d)\n", live.result);
    rc = kFindings;
  }
  for (const velk::install::Generation& g : st.generations) {
    // The order matters: a generation that is live is shown as such even if it also carries a
    // retirement mark. One with neither mark was never switched to.
    const std::string state = g.live      ? "live"
                              : g.retired ? "retired " + when(g.time)
                                          : "never live (left by an install that stopped before its switch)";
    std::printf("generation %s%s: %s, %zu files%s\n", g.id.c_str(), g.previous ? " (rollback target)" : "",
                state.c_str(), g.files.size(), g.has_source ? ", with its rule source" : "");
  }
  return rc;
}

int cmd_rollback(int argc, char** argv) {
  Args a;
  int rc = kOk;
  if (!parse("rollback", argc, argv, {"root"}, {"verbose"}, &a, &rc)) return rc;
  if (!a.positional.empty()) return usage("rollback", "takes no operands");
  velk::install::Options opts;
  opts.root = one(a, "root").value_or(VELK_RULES_DEFAULT_ROOT);
  opts.verbose = a.flags.count("verbose") > 0;
  std::string error, to;
  // On success the installer writes the generation it switched to into to; on failure the one-line
  // reason is in error.
  if (velk::install::rollback(opts, &error, &to) != 0) {
    std::fprintf(stderr, "velk_rules rollback: %s\n", error.c_str());
    return kFindings;
  }
  std::printf("rolled back %s to generation %s\n", opts.root.c_str(), to.c_str());
  return kOk;
}

// A set named on the command line: "live", a generation id of the root, a
// compiled directory (its embedded source), or a rule source.
bool source_of(const std::string& root, const std::string& name, vc::Source* out, std::string* shown) {
  // Names are tried in a fixed order: the word live, then a generation id of the root, then a
  // path. A local file called live therefore has to be given as ./live.
  std::string path = name;
  std::error_code ec;
  if (name == "live") {
    velk::install::Status st;
    std::string error;
    if (!velk::install::read_status(root, &st, &error)) {
      std::fprintf(stderr, "velk_rules diff: %s\n", error.c_str());
      return false;
    }
    // From here on the live set is handled like any other compiled directory.
    path = st.set_dir;
  } else if (const std::string g = velk::install::generation_dir(root, name); !g.empty()) {
    path = g;
  }
  // Any one of these marks means a compiled set, whose embedded source is compared. A path with
  // none of them is read as a rule source itself.
  if (std::filesystem::exists(std::filesystem::path(path) / ".velk-lock", ec) ||
      std::filesystem::is_directory(std::filesystem::path(path) / ".rules", ec) ||
      std::filesystem::exists(std::filesystem::path(path) / "source", ec)) {
    const std::string embedded = path + "/source";
    // Compiled files alone are not enough, because the comparison works on rule sources.
    if (!std::filesystem::is_directory(embedded, ec)) {
      std::fprintf(stderr, "velk_rules diff: %s (%s) carries no rule source to compare\n", name.c_str(), path.c_str());
      return false;
    }
    path = embedded;
  }
  std::vector<vc::Diagnostic> diags;
  if (!vc::read_source(path, out, &diags)) {
    print_diags(diags);
    return false;
  }
  *shown = name;
  return true;
}

int cmd_diff(int argc, char** argv) {
  Args a;
  int rc = kOk;
  if (!parse("diff", argc, argv, {"root"}, {}, &a, &rc)) return rc;
  if (a.positional.empty() || a.positional.size() > 2) return usage("diff", "needs one or two SETs");
  const std::string root = one(a, "root").value_or(VELK_RULES_DEFAULT_ROOT);
  const std::string from_name = a.positional.size() == 2 ? a.positional[0] : "live";
  // The last operand is the new side in both cases: 'diff A B' compares A with B, and 'diff B'
  // compares the live set with B.
  const std::string to_name = a.positional.back();
  vc::Source from, to;
  std::string from_shown, to_shown;
  // Stops at the first set that cannot be read; source_of has already printed the reason.
  if (!source_of(root, from_name, &from, &from_shown) || !source_of(root, to_name, &to, &to_shown)) return kFindings;
  const std::vector<std::string> lines = vc::diff_sources(from, to);
  std::printf("--- %s\n+++ %s\n", from_shown.c_str(), to_shown.c_str());
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
  if (lines.empty()) std::printf("the two sets hold the same rules, groups, functions and white-lists\n");
  // Differences give status 1, in the manner of diff(1), so a script can test for equality.
  return lines.empty() ? kOk : kFindings;
}

int cmd_whitelist_from_log(int argc, char** argv) {
  Args a;
  int rc = kOk;
  if (!parse("whitelist-from-log", argc, argv, {"min-count", "key"},
             {"include-blocked", "allow-global", "dry-run"}, &a, &rc))
    return rc;
  if (a.positional.size() != 1) return usage("whitelist-from-log", "needs exactly one LOG");
  long min_count = 1;
  if (auto m = one(a, "min-count")) {
    char* end = nullptr;
    // strtol takes leading digits and ignores the rest, so end must have reached the terminator:
    // 10x is refused. Being at least 1 also lets the value be cast to uint64_t later without
    // change.
    min_count = std::strtol(m->c_str(), &end, 10);
    if (m->empty() || *end != '\0' || min_count < 1)
      return usage("whitelist-from-log", "--min-count takes a number of at least 1");
  }
  std::ifstream in(a.positional[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "velk_rules whitelist-from-log: cannot read %s\n", a.positional[0].c_str());
    return kFindings;
  }
  vc::LogScanOptions options;
  options.include_blocked = a.flags.count("include-blocked") != 0;
  options.allow_global = a.flags.count("allow-global") != 0;
  if (auto key_file = one(a, "key")) {
    std::ifstream k(*key_file, std::ios::binary);
    // The key is the first line of the file without its line end; a carriage return left over from
    // a CRLF file is removed below, as it would change each MAC.
    std::getline(k, options.key);
    // True when not even an empty line could be read, as for a missing or empty file. A file that
    // begins with a blank line gets past this and is stopped by the length test.
    if (!k && options.key.empty()) {
      std::fprintf(stderr, "velk_rules whitelist-from-log: cannot read the key %s\n", key_file->c_str());
      return kFindings;
    }
    if (!options.key.empty() && options.key.back() == '\r') options.key.pop_back();
    // This also keeps an empty key from reaching LogTally, which would take it to mean that no key
    // was given and fall back to judging lines by their position.
    if (options.key.size() < 16)
      return usage("whitelist-from-log", "the key must be at least 16 bytes");
  }
  vc::LogTally tally(options);
  std::string line;
  size_t lineno = 0, warned = 0;
  while (std::getline(in, line)) {
    ++lineno;
    std::string why;
    // warned rises only for lines that come with a reason, and printing stops after 20 of them, so
    // a large foreign log does not flood the terminal. The totals below still cover all refused
    // lines.
    if (!tally.add_line(line, &why) && !why.empty() && ++warned <= 20)
      std::fprintf(stderr, "%s:%zu: warning: %s\n", a.positional[0].c_str(), lineno, why.c_str());
  }
  // Goes to standard error so that standard output can be redirected into a rule source file.
  if (tally.refused() || tally.skipped_blocked() || tally.skipped_global())
    std::fprintf(stderr,
                 "velk_rules whitelist-from-log: left out %llu unauthenticated lines, %llu blocked "
                 "verdicts (--include-blocked), %llu every-script verdicts (--allow-global)\n",
                 (unsigned long long)tally.refused(), (unsigned long long)tally.skipped_blocked(),
                 (unsigned long long)tally.skipped_global());
  // Both outputs apply the same minimum count, so the dry run covers the same entries; the 5
  // limits the samples shown for each.
  if (a.flags.count("dry-run"))
    std::fputs(tally.dry_run(static_cast<uint64_t>(min_count), 5).c_str(), stdout);
  else
    std::fputs(tally.whitelist_yaml(static_cast<uint64_t>(min_count)).c_str(), stdout);
  return kOk;
}

int cmd_metrics(int argc, char** argv) {
  Args a;
  int rc = kOk;
  if (!parse("metrics", argc, argv, {"o"}, {}, &a, &rc)) return rc;
  if (a.positional.empty()) return usage("metrics", "needs a counter FILE");
  std::vector<std::string> problems;
  // A file that cannot be used adds a line to problems, and the text is still written from the
  // others.
  const std::string text = vc::metrics_text(a.positional, &problems);
  for (const auto& p : problems) std::fprintf(stderr, "velk_rules metrics: %s\n", p.c_str());
  if (auto out = one(a, "o")) {
    std::string why;
    // Replacing the file in one step means that a collector reading at that moment sees the old
    // text or the new one, not a part.
    if (!vc::write_file_atomically(*out, text, &why)) {
      std::fprintf(stderr, "velk_rules metrics: %s\n", why.c_str());
      return kFindings;
    }
  } else {
    std::fputs(text.c_str(), stdout);
  }
  // Status 1 can therefore come with output that was written but lacks the files reported above.
  return problems.empty() ? kOk : kFindings;
}

}  // namespace

int main(int argc, char** argv) {
  // Without a command the help goes to standard error with status 2; when asked for, it goes to
  // standard output with status 0.
  if (argc < 2) {
    std::fputs(kMainHelp, stderr);
    return kUsage;
  }
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kMainHelp, stdout);
    return kOk;
  }
  // The keys are what the user types. A command that uses parse() needs its help under the same
  // name in kHelps, and the list in kMainHelp is kept by hand.
  static const std::map<std::string, std::function<int(int, char**)>> kCommands = {
      {"lint", cmd_lint},       {"compile", cmd_compile}, {"test", cmd_test},
      {"explain", cmd_explain}, {"install", cmd_install}, {"whitelist-from-log", cmd_whitelist_from_log},
      {"metrics", cmd_metrics}, {"status", cmd_status},   {"diff", cmd_diff},
      {"rollback", cmd_rollback}, {"provenance", vc::provenance_command}};
  auto it = kCommands.find(cmd);
  if (it == kCommands.end()) {
    std::fprintf(stderr, "velk_rules: unknown command '%s'\n%s", cmd.c_str(), kMainHelp);
    return kUsage;
  }
  try {
    // Shifts the arguments by one so that argv[0] is the command's name, the place getopt_long
    // skips as the program name.
    return it->second(argc - 1, argv + 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velk_rules %s: %s\n", cmd.c_str(), e.what());
    return kFindings;
  }
}
