// velk_flow_check FUNCTION FLOW [SCRIPT]
//
// Tries one flow string against the installed rules without a PHP host: loads
// the rule database as the host module does, makes SCRIPT the current script,
// runs one chain check of FLOW for a call of FUNCTION and prints the three
// main fields of the result:
//
//   RECOGNIZER: <0 none, 4 common, 5 internal>
//   CHAIN_ID: <id of the matched rule, 0 when none>
//   RESULT: <1 when a rule matched, else 0>
//
// Exit status: 255 usage (fewer than two arguments), 254 empty FLOW, 252 no
// rule database could be loaded, 0 the check ran (whatever it found).
// Arguments after the third are ignored. Nothing else is ever printed.
//
// The installed build reads the compiled-in options directory. Built with
// VELK_TOOL_OPTS_DIR defined (the test and demo variants, never installed),
// it reads that directory instead; it is fixed when the program is built, so
// nothing at run time can point the tool at other files.
#include <cstdio>
#include <cstring>

#include <velk_engine.h>

#ifdef VELK_TOOL_OPTS_DIR
#include "util/opts.h"
#endif

namespace {

// Current script when none is given: a fixed placeholder, so the rules of
// particular scripts stay out of the check unless a script is named (the
// rules for every script, "*", still apply).
constexpr const char kTestScript[] = "test_1234567890_asdfghjdggdfgdhsgahgfdh.p3hp333";

constexpr int kExitUsage = 255;
constexpr int kExitEmptyFlow = 254;
constexpr int kExitNoRules = 252;

}  // namespace

int main(int argc, char** argv) {
#ifdef VELK_TOOL_OPTS_DIR
  velk_set_opts_dir(VELK_TOOL_OPTS_DIR);
#endif

  if (argc < 3) {
    std::fputs("Should be arg 1 & 2: velk_flow_check mail \"ev|kl|fg\"\n", stderr);
    std::fputs("First arg is function name(for is_mail rules), second - flow", stderr);
    return kExitUsage;
  }
  const char* function_name = argv[1];
  // The check may upper-case the flow's first character in place; argv is
  // the program's own writable copy.
  char* flow = argv[2];

  // Before any file is touched.
  const size_t flow_len = std::strlen(flow);
  if (flow_len == 0) {
    std::fputs("Flow shouldn't be empty\n", stderr);
    return kExitEmptyFlow;
  }

  // No options: the default files, the flat database first. A failed load
  // leaves nothing loaded.
  if (velk_make_global_copy(nullptr) != VELK_LOAD_OK) {
    std::fputs("Can't read .rules file\n", stderr);
    return kExitNoRules;
  }

  // No white-list map: the loaded database's white-list chooses the
  // script's entry.
  velk_set_cur_php_fname(argc > 3 ? argv[3] : kTestScript, nullptr, 0);

  velk_check_result result;
  std::memset(&result, 0, sizeof result);
  // Group 0: only the groups marked always, then the per-script rules.
  velk_check_chain(nullptr, &result, /*log_flag=*/0, function_name, flow, flow_len,
                   /*min_level=*/0, /*group_id=*/0);

  std::printf("RECOGNIZER: %d\n", result.recognizer);
  std::printf("CHAIN_ID: %d\n", result.chain_id);
  std::printf("RESULT: %d\n", result.result);
  std::fflush(stdout);

  velk_free_queue();
  velk_free_global_copy();
  return 0;
}
