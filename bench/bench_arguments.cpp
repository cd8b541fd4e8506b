// Whole arguments under the match budget: one hooked call of the starter
// set (plus one rule with a nested quantifier, on_limit log) with an
// adversarial argument, checked in each form:
//
//   repeated keyword   "curl " x 20,000 to system (100 KB): what made the
//                      old downloader pattern quadratic
//   pipes              "| " x 50,000 to system: the tail of the downloader
//   newlines           100,000 line breaks in a mail subject: the old mail
//                      header pattern
//   shell words        "perl nc mkfifo " x 10,000 to exec: the reverse-shell
//                      word pairs
//   1 MiB run          1 MiB of 'a' to system
//   1 MiB code         1 MiB of 'x' then "<?php" to file_put_contents
//   1 MiB path         "./" x 2^19 then "x.php" to file_put_contents
//   nested trigger     40 'a' then "c ab" to strrev, whose rule is (a+)+b:
//                      the call ends at the budget, as a limit verdict
//   nested, 1 MiB      1 MiB of 'a' then "c ab" to strrev
//   benign command     "ls -l /var/www" to system
//
// Per case: floor, a memchr over the same bytes for a byte they do not hold
// (the least any look at the whole argument costs); host, the same call
// against an installation without rules (slots, copy of the argument,
// script, flow); dump and flat, the engine's check in each form; cut, the
// flat check of the same call with the argument cut to its first 1024
// bytes, what the check saw before arguments were seen whole. Each figure
// is the best of 5 rounds. Ratios: dump / floor and flat / floor.
//
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF
//   cmake --build build/bench -j8 --target bench_arguments
//   build/bench/bench_arguments --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>

#include "bench/bench_timing.h"
#include "compiler/build.h"
#include "compiler/run.h"
#include "tests/support/temp_dir.h"

namespace vc = velk::compiler;

namespace {

constexpr char kNested[] = R"(functions:
  strrev: {letter: v}
groups:
  - {id: 90, name: nested, always: true, rules: [9001]}
rules:
  - {id: 9001, name: nested quantifier, flow: {first: v}, functions: [strrev], any_arg: {regex: '(a+)+b'}}
)";

struct Case {
  const char* name;
  const char* function;
  std::vector<std::string> args;
};

std::string times(const std::string& unit, size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"repeated keyword", "system", {times("curl ", 20000)}},
      {"pipes", "system", {times("| ", 50000)}},
      {"newlines", "mail", {"a@example.com", "hi" + std::string(100000, '\n'), "body"}},
      {"shell words", "exec", {times("perl nc mkfifo ", 10000)}},
      {"1 MiB run", "system", {std::string(1 << 20, 'a')}},
      {"1 MiB code", "file_put_contents", {"/tmp/a.txt", std::string(1 << 20, 'x') + "<?php"}},
      {"1 MiB path", "file_put_contents", {times("./", 1 << 19) + "x.php", "data"}},
      {"nested trigger", "strrev", {std::string(40, 'a') + "c ab"}},
      {"nested, 1 MiB", "strrev", {std::string(1 << 20, 'a') + "c ab"}},
      {"benign command", "system", {"ls -l /var/www"}},
  };
  return all;
}

struct Installations {
  velk_test::TempDir rules{"velk-bench-args"};
  velk_test::TempDir empty{"velk-bench-args"};
  Installations() {
    const std::string extra = rules.path() + "/nested.yaml";
    std::ofstream(extra) << kNested;
    vc::Source src;
    std::vector<vc::Diagnostic> diags;
    if (!vc::read_source(std::vector<std::string>{std::string(VELK_SOURCE_DIR) + "/rules", extra}, &src, &diags))
      std::abort();
    vc::CompileOptions opts;
    opts.forms = {true, true};
    vc::write_installation(src, rules.path() + "/out", opts, nullptr);
    vc::Source none;
    none.functions = src.functions;
    vc::write_installation(none, empty.path(), opts, nullptr);
  }
};

Installations& installations() {
  static Installations i;
  return i;
}

vc::Call call_of(const Case& c, bool cut) {
  vc::Call call;
  call.function = c.function;
  call.flow = std::string(1, c.function == std::string("file_put_contents") ? 'w'
                                 : c.function == std::string("strrev")     ? 'v'
                                 : c.function == std::string("mail")       ? 'm'
                                                                           : 's') +
              "|";
  call.args = c.args;
  if (cut)
    for (std::string& a : call.args) a.resize(std::min<size_t>(a.size(), 1024));
  call.script = "/var/www/html/index.php";
  return call;
}

double best_check(vc::Form form, const std::string& dir, const vc::Call& call, int* limited) {
  vc::Engine e;
  std::string error;
  if (!e.load(dir, form, "", &error)) std::abort();
  double best = 1e30;
  for (int round = 0; round < 5; ++round)
    best = std::min(best, velk_bench::mean_ns([&] {
                      const vc::Verdict v = e.check(call);
                      if (limited) *limited = v.limited;
                      benchmark::DoNotOptimize(v);
                    }, 0.02));
  return best;
}

void BM_Argument(benchmark::State& state, const Case* c) {
  Installations& in = installations();
  const vc::Call call = call_of(*c, false);
  size_t bytes = 0;
  for (const std::string& a : call.args) bytes += a.size();
  double floor = 1e30, host = 0, dump = 0, flat = 0, cut = 0;
  int dump_limited = 0, flat_limited = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round)
      floor = std::min(floor, velk_bench::mean_ns([&] {
                         for (const std::string& a : call.args)
                           benchmark::DoNotOptimize(std::memchr(a.data(), 0x01, a.size()));
                       }, 0.02));
    host = best_check(vc::Form::kDump, in.empty.path(), call, nullptr);
    dump = best_check(vc::Form::kDump, in.rules.path() + "/out", call, &dump_limited);
    flat = best_check(vc::Form::kFlat, in.rules.path() + "/out", call, &flat_limited);
    cut = best_check(vc::Form::kFlat, in.rules.path() + "/out", call_of(*c, true), nullptr);
  }
  state.counters["bytes"] = double(bytes);
  state.counters["floor us"] = floor / 1000;
  state.counters["host us"] = host / 1000;
  state.counters["dump us"] = dump / 1000;
  state.counters["flat us"] = flat / 1000;
  state.counters["cut us"] = cut / 1000;
  state.counters["dump/floor"] = dump / floor;
  state.counters["flat/floor"] = flat / floor;
  state.counters["limit d,f"] = dump_limited * 10 + flat_limited;
}

const bool registered = [] {
  for (const Case& c : cases())
    benchmark::RegisterBenchmark(c.name, BM_Argument, &c)->Iterations(1)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
