// velk_demo [OPTS_DIR]
//
// Writes the sample rule set (rulewriter/demo_rules.h) into the demo's
// options directory and runs velk_flow_check on the demo flows, printing
// each command line, the tool's three lines and its exit status.
//
// The tool it runs is velk_flow_check_demo, built for one fixed options
// directory in the build tree; OPTS_DIR, when given, must name that same
// directory (scripts/demo passes it explicitly to make the place visible).
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "rulewriter/demo_rules.h"

extern char** environ;

namespace {

// Quotes an argument for display as a shell would need it.
std::string shell_quote(const std::string& s) {
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789_-./") == std::string::npos)
    return s;
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs argv with the demo's own standard output and error; the exit status,
// or -1 when the program could not be run or did not exit normally.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path dir(VELK_DEMO_OPTS_DIR);
  try {
    fs::create_directories(dir);
    std::error_code ec;
    if (argc > 1 && !fs::equivalent(fs::path(argv[1]), dir, ec)) {
      std::fprintf(stderr, "velk_demo: the demo tool reads %s, not %s\n", dir.c_str(), argv[1]);
      return 2;
    }
    velk::rw::write_demo_rules(dir.string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velk_demo: cannot write the sample rules: %s\n", e.what());
    return 1;
  }

  std::printf("Sample rule set written to %s\n", dir.c_str());
  for (const char* f : {".rules", ".rulesdump", ".velk-lock", "rules_whitelist",
                        "phpvelk.compiled.rules/autorules.slist",
                        "phpvelk.compiled.rules/autorules.slistdump",
                        "phpvelk.compiled.rules/upload.srule",
                        "phpvelk.compiled.rules/upload.sruledump"})
    std::printf("  %s\n", f);

  int failures = 0;
  for (const velk::rw::DemoCase& c : velk::rw::demo_cases()) {
    std::vector<std::string> args = {VELK_DEMO_TOOL, c.function, c.flow};
    if (!c.script.empty()) args.push_back(c.script);
    std::printf("\n# %s\n$ velk_flow_check", c.title.c_str());
    for (size_t i = 1; i < args.size(); ++i) std::printf(" %s", shell_quote(args[i]).c_str());
    std::printf("\n");
    const int status = run(args);
    std::printf("(exit status %d)\n", status);
    if (status != 0) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
