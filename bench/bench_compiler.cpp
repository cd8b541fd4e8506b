// Rule compiler figures: compile time and output sizes of each form (and W,
// the flat state's 64-bit words) for the starter set and for synthetic sets
// of 1,000 and 10,000 rules; and the time of one hooked call checked in each
// form on the starter set, as the flat / dump ratio.
//
// Compile time is set against its floor, reading and checking the same
// source (the YAML parse of the starter set; the in-memory description for
// the synthetic sets, which have no YAML, costs nothing).
//
//   build/bench/bench_compiler --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "bench/bench_timing.h"
#include "compiler/build.h"
#include "compiler/cases.h"
#include "compiler/flat.h"
#include "compiler/run.h"
#include "tests/support/temp_dir.h"

namespace vc = velk::compiler;

namespace {

// The starter set as the flat form accepts it (a rule it refuses is left out).
vc::Source starter(bool flat_only) {
  vc::Source src;
  std::vector<vc::Diagnostic> diags;
  if (!vc::read_source(std::string(VELK_SOURCE_DIR) + "/rules", &src, &diags)) std::abort();
  if (flat_only) {
    const auto refusals = vc::flat_refusals(src);
    for (const auto& d : refusals)
      for (size_t i = 0; i < src.rules.size(); ++i)
        if (d.text.rfind("rule " + std::to_string(src.rules[i].id) + " ", 0) == 0) {
          for (auto& g : src.groups) std::erase(g.rules, src.rules[i].id);
          src.rules.erase(src.rules.begin() + long(i));
          break;
        }
  }
  return src;
}

// n rules drawn from a fixed pool of distinct tests, so that the number of
// distinct tests (and W) stays bounded while the rules grow; with distinct,
// every rule's argument pattern and script name is its own (as many tests
// as rules: the compile's worst case).
vc::Source synthetic(int n, bool distinct = false) {
  std::mt19937 rng(42);
  auto pick = [&](int k) { return std::uniform_int_distribution<int>(0, k - 1)(rng); };
  vc::Source src;
  src.signature = 1;
  const char* const letters = "abcdefghijklmnopqrst";
  for (int i = 0; i < 20; ++i) {
    vc::Function f;
    f.name = "fn" + std::to_string(i);
    f.letter = letters[i];
    src.functions.push_back(f);
  }
  for (int g = 0; g < 10; ++g) {
    vc::Group group;
    group.id = uint32_t(g + 1);
    group.name = "g" + std::to_string(g + 1);
    group.always = g < 8;
    src.groups.push_back(group);
  }
  for (int i = 0; i < n; ++i) {
    vc::Rule r;
    r.id = 1000 + i;
    r.name = "rule " + std::to_string(r.id);
    const char a = letters[pick(20)], b = letters[pick(20)];
    switch (pick(3)) {
      case 0: r.flow.prefix = std::string{a, '|', b, '|'}; break;
      case 1: r.flow.regex = vc::Regex{std::string("^") + a + "\\|(?:[a-z]\\|){0,3}" + b + "\\|", false, {}}; break;
      default: r.flow.first = a; break;
    }
    r.functions = std::vector<std::string>{src.functions[size_t(pick(20))].name};
    const int pattern = distinct ? i : pick(40);
    if (pick(2)) r.any_arg.regex = vc::Regex{"evil" + std::to_string(pattern) + "\\.(?:php|inc)", true, {}};
    if (pick(4) == 0) r.arg_suffix = "." + std::to_string(pick(20));
    if (pick(4) == 0) r.script = vc::ScriptTest{"/app" + std::to_string(pick(10)) + ".php", {}, {}};
    r.level = pick(3);
    src.groups[size_t(pick(10))].rules.push_back(r.id);
    src.rules.push_back(r);
  }
  return src;
}

uint64_t size_of(const std::string& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

void compile_bench(benchmark::State& state, const vc::Source& src, double floor_s) {
  vc::CompileSummary summary;
  double seconds = 0;
  for (auto _ : state) {
    velk_test::TempDir dir("velk-bench-compile");
    vc::CompileOptions opts;
    opts.forms = {true, true};
    const auto t0 = std::chrono::steady_clock::now();
    summary = {};
    vc::write_installation(src, dir.path(), opts, &summary);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    state.counters[".rules B"] = double(size_of(dir / ".rules"));
    state.counters[".rulesdump B"] = double(size_of(dir / ".rulesdump"));
    state.counters[".rules.v2 B"] = double(size_of(dir / ".rules.v2"));
  }
  state.counters["rules"] = double(summary.rules);
  state.counters["W"] = summary.state_words;
  state.counters["tests"] = double(summary.flat_bits);
  state.counters["flat rules"] = double(summary.flat_rules);
  if (floor_s > 0) state.counters["x floor"] = seconds / floor_s;
}

void BM_CompileStarter(benchmark::State& state) {
  // Floor: reading and checking the YAML source.
  const auto t0 = std::chrono::steady_clock::now();
  const vc::Source src = starter(true);
  const double floor_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  compile_bench(state, src, floor_s);
}
BENCHMARK(BM_CompileStarter)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CompileSynthetic(benchmark::State& state) {
  compile_bench(state, synthetic(int(state.range(0)), state.range(1) != 0), 0);
}
BENCHMARK(BM_CompileSynthetic)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One hooked call, the engine's check, each form, over the starter set's
// test calls in turn.
void BM_CheckStarter(benchmark::State& state) {
  const vc::Source src = starter(true);
  velk_test::TempDir dir("velk-bench-check");
  vc::CompileOptions opts;
  opts.forms = {true, true};
  vc::write_installation(src, dir.path(), opts, nullptr);
  std::vector<vc::Call> calls;
  for (const auto& t : src.tests) calls.push_back(vc::call_of(t));
  // Floor: the same calls against an installation without rules (the
  // host-side setup of a call: slots, script, flow).
  vc::Source empty;
  empty.functions = src.functions;
  velk_test::TempDir empty_dir("velk-bench-check");
  vc::write_installation(empty, empty_dir.path(), opts, nullptr);
  auto loop = [&](vc::Form form, const std::string& where) {
    vc::Engine e;
    std::string error;
    if (!e.load(where, form, "", &error)) std::abort();
    size_t i = 0;
    double best = 1e30;
    for (int round = 0; round < 10; ++round)
      best = std::min(best, velk_bench::mean_ns([&] { benchmark::DoNotOptimize(e.check(calls[i++ % calls.size()])); }, 0.02));
    return best;
  };
  double dump = 0, flat = 0, floor = 0;
  for (auto _ : state) {
    floor = loop(vc::Form::kDump, empty_dir.path());
    dump = loop(vc::Form::kDump, dir.path());
    flat = loop(vc::Form::kFlat, dir.path());
  }
  state.counters["floor ns"] = floor;
  state.counters["dump ns"] = dump;
  state.counters["flat ns"] = flat;
  state.counters["flat / dump"] = flat / dump;
  state.counters["(flat-floor) / (dump-floor)"] = (flat - floor) / (dump - floor);
}
BENCHMARK(BM_CheckStarter)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
