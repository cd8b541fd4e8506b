// One hooked include of an application file, as a worker makes hundreds per
// page, and the request start, with the starter rule set in both forms.
//
// An include runs every rule of the include function: the flow rules that
// look back through the whole flow ("an include after an upload, anywhere
// before"), the rules of the first code, and the danger-mark-or-exclude rule,
// which resolves the argument as a path and matches it against the exclude
// list. Each row is one call as the host makes it (slots refilled, the
// form's check), over a flow of N codes with no upload or write in it, the
// common case of a page. A "request" is 64 includes of distinct files of a
// real directory tree (created here), after a request start:
//
//   first      the engine asks the system about each path itself
//   noted      the host hands in PHP's own resolution first
//              (velk_note_real_path), as the extension does for an absolute
//              path PHP's realpath cache knows
//   again      the same 64 files once more within the request
//
// The floor is the same call against an installation with the starter
// set's dictionary and no rules. Instructions are user-space instructions
// per call (perf_event_open); times are the best of several rounds.
//
//   build/rel/bench_include
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/instr_counter.h"
#include "compiler/build.h"
#include "compiler/flat.h"
#include "compiler/run.h"
#include "compiler/source.h"
#include "include/velk_engine.h"
#include "tests/support/temp_dir.h"

namespace vc = velk::compiler;

namespace {

constexpr int kFiles = 64;

template <class Fn>
double best_ns(Fn&& fn, int calls, int rounds) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) fn(i);
    best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / calls);
  }
  return best;
}

// The application tree lives where served sites do, not under /tmp: the
// starter rules rightly refuse an include from a temporary directory after
// an upload or a write.
struct App {
  std::string base;
  std::string script;
  std::vector<std::string> files;
  ~App() {
    std::error_code ec;
    if (!base.empty()) std::filesystem::remove_all(base, ec);
  }
  App() {
    std::filesystem::create_directories("/srv");
    char tmpl[] = "/srv/velk-bench-include-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    base = tmpl;
    const std::string root = base + "/www/wordpress";
    std::filesystem::create_directories(root + "/wp-includes/blocks");
    script = root + "/index.php";
    velk_test::write_file(script, "<?php\n");
    for (int i = 0; i < kFiles; ++i) {
      files.push_back(root + (i % 2 ? "/wp-includes/blocks/block-" : "/wp-includes/class-wp-") +
                      std::to_string(i) + ".php");
      velk_test::write_file(files.back(), "<?php\n");
    }
  }
};

vc::Source read_starter() {
  vc::Source src;
  std::vector<vc::Diagnostic> diags;
  if (!vc::read_source(std::string(VELK_SOURCE_DIR) + "/rules", &src, &diags)) std::abort();
  return src;
}

std::string flow_of(int codes) {
  // Mostly includes, with the other calls a page makes; no upload or write.
  static const char kMix[] = "iiiiiiiibifi";
  std::string f;
  for (int i = 0; i < codes; ++i) {
    f += kMix[i % (sizeof kMix - 1)];
    f += '|';
  }
  f[0] = 'i';
  // A write early in the request (the oldest code), for the look-back
  // rules to find: set VELK_BENCH_OLD_WRITE to measure it.
  if (std::getenv("VELK_BENCH_OLD_WRITE") != nullptr && codes > 1) f[f.size() - 2] = 'w';
  return f;
}

const velk_pd_function* g_include = nullptr;
void find_include(const char* name, const struct velk_func_code*, int32_t, int32_t, const velk_pd_function* flat) {
  if (name != nullptr && std::strcmp(name, "include") == 0) g_include = flat;
}

enum Mode { kFirst, kNoted, kAgain };

struct Row {
  double ns = 0, instr = 0;
};

// One include as the host makes it.
void include_call(vc::Form form, const std::string& path, std::string& flow, const char code[3]) {
  velk_free_func_params_new();
  velk_add_func_param_new(path.c_str(), path.size());
  flow[0] = 'i';
  velk_check_result r;
  if (form == vc::Form::kFlat) {
    velk_pd_database_check(&r, g_include, flow.data(), flow.size(), 0, 0, 0);
  } else {
    const int flags = velk_get_params_flags(code);
    if ((flags & 6) != 0) velk_param_check(&flow[0], nullptr, flags);
    velk_check_chain(nullptr, &r, 0, "include", flow.data(), flow.size(), 0, 0);
  }
  if (r.result != 0) std::abort();  // an application file must pass
}

Row measure(vc::Form form, const App& app, int codes, Mode mode) {
  std::string flow = flow_of(codes);
  char code[3] = {'i', '0', '0'};
  velk_is_function_hooked("include", code);
  auto call = [&](int i) {
    const int k = i % kFiles;
    if (k == 0 && mode != kAgain) velk_queue_buffer_init(0);
    const std::string& path = app.files[size_t(k)];
    if (mode == kNoted) velk_note_real_path(path.c_str(), path.c_str());
    include_call(form, path, flow, code);
  };
  // "again": one request start, then every file has been seen once.
  velk_queue_buffer_init(0);
  for (int i = 0; i < kFiles; ++i) call(i);
  velk_bench::InstrCounter counter;
  Row row;
  row.instr = counter.per_call(call, kFiles * 50);
  row.ns = best_ns(call, kFiles * 50, 7);
  return row;
}

double request_start_ns(const App& app, int* instr_out) {
  // What the host does at a request start without inputs: the current
  // script, the flow, the server variables a page request has (eleven of
  // the host's twenty-one names), the slots, the request-start check.
  const std::vector<std::string> vars = {
      "DOCUMENT_ROOT=/var/www/wordpress", "HTTP_HOST=127.0.0.1:8080", "QUERY_STRING=p=1",
      "REMOTE_ADDR=127.0.0.1", "REQUEST_METHOD=GET", "REQUEST_SCHEME=http", "REQUEST_URI=/?p=1",
      "SCRIPT_FILENAME=" + app.script, "SCRIPT_NAME=/index.php", "SERVER_NAME=localhost",
      "SERVER_PORT=8080"};
  auto start = [&](int) {
    velk_set_cur_php_fname(app.script.c_str(), nullptr, 1);
    velk_queue_buffer_init(0);
    velk_reset_logger_rce();
    velk_init_global_server_no_env();
    for (const std::string& v : vars) velk_add_value_to_global_server(v.c_str(), VELK_PARAM_VALUE_MAX);
    velk_free_func_params_new();
    velk_check_result r;
    velk_check_chain_rinit(&r, 0, 0, 0, velk_get_cur_php_fname());
  };
  velk_bench::InstrCounter c;
  *instr_out = int(c.per_call(start, 20000));
  return best_ns(start, 20000, 7);
}

}  // namespace

int main(int argc, char** argv) {
  // Optional: one form (dump or flat) and one flow length, for profiling.
  const std::string only_form = argc > 1 ? argv[1] : "";
  const int only_codes = argc > 2 ? std::atoi(argv[2]) : 0;
  const App app;
  const vc::Source src = read_starter();
  vc::Source empty;
  empty.functions = src.functions;
  velk_test::TempDir rules("velk-bench-include-rules"), none("velk-bench-include-none");
  vc::CompileOptions opts;
  opts.forms = {true, true};
  vc::write_installation(src, rules.path(), opts, nullptr);
  vc::write_installation(empty, none.path(), opts, nullptr);

  std::printf("| form | codes | case | ns/call | instructions/call | floor ns | floor instr | x floor (ns) |\n");
  std::printf("|---|---:|---|---:|---:|---:|---:|---:|\n");
  const char* const mode_name[] = {"first", "noted", "again"};
  for (vc::Form form : {vc::Form::kDump, vc::Form::kFlat}) {
    if (!only_form.empty() && only_form != vc::form_name(form)) continue;
    for (int codes : {20, 128, 512}) {
      if (only_codes != 0 && codes != only_codes) continue;
      for (Mode mode : {kFirst, kNoted, kAgain}) {
        Row row, floor;
        for (int pass = 0; pass < 2; ++pass) {
          vc::Engine e;
          std::string error;
          if (!e.load(pass == 0 ? none.path() : rules.path(), form, "", &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
          }
          velk_set_cur_php_fname(app.script.c_str(), nullptr, 1);
          g_include = nullptr;
          if (form == vc::Form::kFlat) velk_pd_database_func_foreach(find_include);
          (pass == 0 ? floor : row) = measure(form, app, codes, mode);
        }
        std::printf("| %s | %d | %s | %.0f | %.0f | %.0f | %.0f | %.2f |\n", vc::form_name(form), codes,
                    mode_name[mode], row.ns, row.instr, floor.ns, floor.instr, row.ns / floor.ns);
      }
    }
  }

  std::printf("\n| form | request start ns | instructions |\n|---|---:|---:|\n");
  for (vc::Form form : {vc::Form::kDump, vc::Form::kFlat}) {
    vc::Engine e;
    std::string error;
    if (!e.load(rules.path(), form, "", &error)) return 1;
    int instr = 0;
    const double ns = request_start_ns(app, &instr);
    std::printf("| %s | %.0f | %d |\n", vc::form_name(form), ns, instr);
  }
  return 0;
}
