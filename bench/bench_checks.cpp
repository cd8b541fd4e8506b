// One hooked call through the chain checks, none matching (the worst case:
// every rule is tried), with 10, 100 and 1,000 rules:
//
//   BM_CheckChain/N         velk_check_chain over a region-dump database of N
//                           flow rules in one always group (mapped dump,
//                           loaded by the engine's loader)
//   BM_CheckChainTimed/N    the same with the counter saver on (one clock
//                           read per rule tried)
//   BM_BarePcre/N           the ceiling of the dump form: a loop of bare
//                           pcre_exec calls over the same N compiled patterns
//                           (code and study data, in place in the loaded
//                           database), with the same subject and options,
//                           and nothing else
//   BM_PdDatabaseCheck/N    velk_pd_database_check over a flat database of the
//                           same N rules (one Hyperscan flow pattern per
//                           rule, each rule requiring its pattern's bit)
//   BM_CounterCost/N        x_off: the check with the counter saver on over
//                           the same check with it off, best rounds in
//                           alternation (goal at 100 rules: below 1.3)
//   BM_MixedCheck/N         velk_check_chain over a mixed set of N rules
//                           (shapes below, with parameter matchers over
//                           arguments up to 1 KiB); x_bare: over the
//                           pcre_exec calls such a check must make without
//                           early refusal, best rounds in alternation
//
// Every rule's expression is its own: "^s\|e\|" and a two-letter code, so
// that PCRE compares the first codes of the flow before it fails. The call
// has a current script (no per-script rule file exists, so the per-script
// fall-back finds nothing), no parameters and the counter saver off unless
// stated.
//
// Counters: overhead is the engine's own share on top of the pcre_exec
// calls it must make, check_chain / bare pcre - 1 (goal: below 0.20);
// dump_over_flat is check_chain / pd_database_check. On a shared machine
// two separate benchmarks see different loads, so both ratios come from the
// best of 40 short rounds of each loop, measured in alternation (the two
// databases of dump_over_flat cannot be loaded at once: its rounds run one
// database after the other). A summary table is printed at the end.
//
// Run from a Release build without sanitizers:
//   cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/rel --target bench_checks
//   build/rel/bench_checks --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <hs/hs.h>
#include <pcre.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "include/velk_engine.h"
#include "rulewriter/flat_writer.h"
#include "rulewriter/rule_db_writer.h"
#include "rulewriter/whitelist_writer.h"
#include "util/opts.h"

namespace {

constexpr const char kScript[] = "/var/www/site/index.php";
// The flow of the call: 20 codes, newest first.
constexpr const char kFlow[] = "s|e|a|f|m|e|s|a|b|c|d|e|f|g|h|i|j|k|l|m|";

std::string code_of(int i) {
  return std::string(1, static_cast<char>('b' + i / 26 % 25)) + static_cast<char>('a' + i % 26);
}
// "^s\|e\|" + code + "\|": the flow's third code is "a", so every rule fails
// there, after PCRE has compared six characters.
std::string pattern_of(int i) { return "^s\\|e\\|" + code_of(i) + "\\|"; }

// The rule files of every size, written once into temporary options
// directories that are removed at exit.
class Files {
 public:
  Files() {
    char tmpl[] = "/tmp/velk-bench-checks-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root_ = tmpl;
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::string& dump_dir(int n) {
    std::string& dir = dumps_[n];
    if (!dir.empty()) return dir;
    dir = root_ + "/dump" + std::to_string(n) + "/";
    std::filesystem::create_directories(dir);
    velk::rw::RuleDb db;
    db.functions = {{"system", "s00"}, {"eval", "e00"}};
    velk::rw::Group g{.id = 1, .name = "all", .always = 1};
    for (int i = 0; i < n; ++i) {
      const uint64_t id = 1000 + static_cast<uint64_t>(i);
      db.rules.push_back({.id = id, .name = "rule " + std::to_string(id), .flow_pattern = pattern_of(i)});
      g.refs.push_back(id);
    }
    db.groups = {g};
    db.write(dir + ".rules");
    velk::rw::write_bytes_file(dir + ".velk-lock", "");
    return dir;
  }

  const std::string& flat_dir(int n) {
    std::string& dir = flats_[n];
    if (!dir.empty()) return dir;
    dir = root_ + "/flat" + std::to_string(n) + "/";
    std::filesystem::create_directories(dir);
    velk::rw::FlatFile f;
    constexpr uint32_t kFirstBit = 16;  // above the fixed bits of word 0
    f.state_words = static_cast<int32_t>((kFirstBit + static_cast<uint32_t>(n) + 63) / 64);
    f.initial_bits = {1};
    f.groups = {{.id = 1, .always = 1}};
    std::vector<velk::rw::HsPattern> patterns;
    velk::rw::FlatFunction fn;
    fn.name = "system";
    fn.letter = 's';
    fn.flags = 0x4;
    fn.flow_db = 0;
    for (int i = 0; i < n; ++i) {
      const uint32_t bit = kFirstBit + static_cast<uint32_t>(i);
      patterns.push_back({pattern_of(i), bit, HS_FLAG_SINGLEMATCH});
      velk::rw::FlatRule r;
      r.id = 1000 + i;
      r.group = 0;
      r.name = "rule " + std::to_string(r.id);
      r.required = {bit};
      fn.rules.push_back(r);
    }
    f.databases = {patterns};
    f.functions = {fn};
    velk::rw::write_flat_file(dir + ".rules.v2", f);
    return dir;
  }

 private:
  std::string root_;
  std::map<int, std::string> dumps_, flats_;
};

Files& files() {
  static Files f;
  return f;
}

// Loads the database of one options directory while it lives, as the host
// does, with the current script set.
class Loaded {
 public:
  explicit Loaded(const std::string& dir) {
    std::memcpy(saved_, velk_opts_dir, sizeof saved_);
    velk_set_opts_dir(dir.c_str());
    ok_ = velk_make_global_copy(nullptr) == VELK_LOAD_OK;
    velk_set_cur_php_fname(kScript, nullptr, 1);
    velk_free_func_params_new();
  }
  ~Loaded() { release(); }
  bool ok() const { return ok_; }

  // Unloads now (once).
  void release() {
    if (released_) return;
    released_ = true;
    velk_free_global_copy();
    velk_free_cur_php_fname();
    std::memcpy(velk_opts_dir, saved_, sizeof saved_);
  }

 private:
  char saved_[VELK_PATH_MAX];
  bool ok_ = false;
  bool released_ = false;
};

// The compiled patterns of the loaded region-dump database as it stores
// them: each rule's code and study data, in place, handed to pcre_exec as
// they are (the stored study data carries PCRE_EXTRA_STUDY_DATA alone, and
// x86-64 reads its unaligned fields).
struct BarePatterns {
  std::vector<const pcre*> codes;
  std::vector<const pcre_extra*> extra_of;

  BarePatterns() {
    const velk_global_data* root = velk_get_global_data();
    for (const velk_rule* r = root != nullptr ? root->rules : nullptr; r != nullptr; r = r->next) {
      codes.push_back(static_cast<const pcre*>(r->flow_pattern.code));
      extra_of.push_back(static_cast<const pcre_extra*>(r->flow_pattern.extra));
    }
  }

  // One pass over every pattern; the number of matches (0 here).
  int run(const char* subject, int length) const {
    int ovector[30];
    int matched = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
      const int rc = pcre_exec(codes[i], extra_of[i], subject, length, 0,
                               PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, 30);
      matched += rc > 0;
    }
    return matched;
  }
};


// Figures of the last run of each benchmark, for the summary.
struct Figures {
  double bare = 0, dump = 0, dump_timed = 0, flat = 0;
  double overhead = 0, overhead_timed = 0;  // best-round ratios against bare pcre_exec, minus 1
  double dump_over_flat = 0;                // best-round ratio
  double timed_over_untimed = 0;            // counters on over off, best rounds
  double mixed = 0, mixed_over_bare = 0;    // the mixed set: mean, best-round ratio
};
std::map<int, Figures>& figures() {
  static std::map<int, Figures> f;
  return f;
}

// Mean nanoseconds per iteration of a benchmark loop, timed by hand.
template <class Fn>
double timed_loop(benchmark::State& state, Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) fn();
  const auto t1 = std::chrono::steady_clock::now();
  return state.iterations() == 0
             ? 0
             : std::chrono::duration<double, std::nano>(t1 - t0).count() /
                   static_cast<double>(state.iterations());
}

void check_chain_once(char* flow) {
  velk_check_result r;
  velk_check_chain(nullptr, &r, 0, "system", flow, sizeof kFlow - 1, 0, 0);
  benchmark::DoNotOptimize(r);
}

void check_chain(benchmark::State& state, bool timed) {
  const int n = static_cast<int>(state.range(0));
  Loaded loaded(files().dump_dir(n));
  char flow[sizeof kFlow];
  std::memcpy(flow, kFlow, sizeof kFlow);
  velk_check_result probe;
  velk_check_chain(nullptr, &probe, 0, "system", flow, sizeof kFlow - 1, 0, 0);
  if (!loaded.ok() || probe.result != 0) {
    state.SkipWithError("the database did not load, or a rule matched");
    return;
  }
  if (timed) {
    velk_counter_saver_set_active(1, 1);
    velk_counter_saver_reset();
  }
  const BarePatterns bare;
  // 40 rounds of 5 ms: the slow loops of large rule sets need longer rounds.
  const double ratio = velk_bench::best_ratio(
      [&] { check_chain_once(flow); },
      [&] { benchmark::DoNotOptimize(bare.run(flow, sizeof kFlow - 1)); }, 40, 0.005);
  const double ns = timed_loop(state, [&] { check_chain_once(flow); });
  if (timed) {
    state.counters["timed_rules"] = velk_counter_saver_get_items();
    velk_counter_saver_reset();
    velk_counter_saver_set_active(0, 0);
  }
  (timed ? figures()[n].dump_timed : figures()[n].dump) = ns;
  (timed ? figures()[n].overhead_timed : figures()[n].overhead) = ratio - 1;
  state.counters["ns_per_rule"] = ns / n;
  state.counters["overhead"] = ratio - 1;
}

void BM_CheckChain(benchmark::State& state) { check_chain(state, false); }
void BM_CheckChainTimed(benchmark::State& state) { check_chain(state, true); }

void BM_BarePcre(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Loaded loaded(files().dump_dir(n));
  const BarePatterns bare;
  if (!loaded.ok() || static_cast<int>(bare.codes.size()) != n) {
    state.SkipWithError("the database did not load");
    return;
  }
  const double ns = timed_loop(state, [&] { benchmark::DoNotOptimize(bare.run(kFlow, sizeof kFlow - 1)); });
  figures()[n].bare = ns;
  state.counters["ns_per_call"] = ns / n;
}

void BM_PdDatabaseCheck(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string& flat = files().flat_dir(n);
  Loaded loaded(flat);
  // The host obtains the record by enumeration; the file has one function.
  static const velk_pd_function* fn;
  fn = nullptr;
  velk_pd_database_func_foreach([](const char*, const velk_func_code*, int32_t, int32_t,
                                   const velk_pd_function* record) { fn = record; });
  char flow[sizeof kFlow];
  std::memcpy(flow, kFlow, sizeof kFlow);
  velk_check_result probe;
  velk_pd_database_check(&probe, fn, flow, sizeof kFlow - 1, 0, 0, 0);
  if (!loaded.ok() || velk_get_database_version() != VELK_DB_VERSION_FLAT || fn == nullptr ||
      probe.result != 0) {
    state.SkipWithError("the flat database did not load, or a rule matched");
    return;
  }
  auto flat_check = [&] {
    velk_check_result r;
    velk_pd_database_check(&r, fn, flow, sizeof kFlow - 1, 0, 0, 0);
    benchmark::DoNotOptimize(r);
  };
  const double ns = timed_loop(state, flat_check);
  figures()[n].flat = ns;
  // Both databases cannot be loaded at once: compare the best rounds of
  // each, measured one after the other.
  double best_flat = 1e30;
  for (int round = 0; round < 40; ++round) best_flat = std::min(best_flat, velk_bench::mean_ns(flat_check, 0.005));
  loaded.release();
  double best_dump = 1e30;
  {
    Loaded dump(files().dump_dir(n));
    for (int round = 0; round < 40; ++round)
      best_dump = std::min(best_dump, velk_bench::mean_ns([&] { check_chain_once(flow); }, 0.005));
  }
  figures()[n].dump_over_flat = best_dump / best_flat;
  state.counters["dump_over_flat"] = best_dump / best_flat;
}

// ---- counters: cost against the same check with the saver off ---------------

// The check with the counter saver on over the check with it off, best
// rounds in alternation (goal at 100 rules: below 1.3).
void BM_CounterCost(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Loaded loaded(files().dump_dir(n));
  char flow[sizeof kFlow];
  std::memcpy(flow, kFlow, sizeof kFlow);
  if (!loaded.ok()) {
    state.SkipWithError("the database did not load");
    return;
  }
  velk_counter_saver_set_active(1, 1);
  velk_counter_saver_reset();
  auto on = [&] {
    velk_counter_saver_set_active(1, 1);
    check_chain_once(flow);
  };
  auto off = [&] {
    velk_counter_saver_set_active(0, 0);
    check_chain_once(flow);
  };
  const double ratio = velk_bench::best_ratio(on, off, 40, 0.005);
  for (auto _ : state) on();
  velk_counter_saver_set_active(1, 1);
  velk_counter_saver_reset();
  velk_counter_saver_set_active(0, 0);
  figures()[n].timed_over_untimed = ratio;
  state.counters["x_off"] = ratio;
}

// ---- a mixed rule set ----------------------------------------------------------

// Rule shapes as rule authors write them, over mixed first letters (the
// newest call code comes first in the flow):
//   0  "^X\|(?:[a-z]\|){0,6}?Y\|"    anchored by its caret, gapped chain
//   1  "X\|(?:[a-z]\|)*Y\|"          anchored by the match options only
//   2  "(?:X|Z)\|.*Y\|"               alternative first codes, any gap
//   3  "X\|e\|" with a parameter matcher searched in every argument
// First letters cycle through the alphabet, so about one rule in 26 starts
// with the call's own code "s" and runs deep (shapes 1 and 2 also search
// the rest of the flow); those with a matcher then search the three
// arguments (22 bytes, 300 bytes and 1 KiB), where no matcher finds
// anything. No rule matches: every rule is tried.
std::string mixed_flow(int i) {
  // Codes the call's flow does not hold end the gapped chains, so that they
  // scan the whole flow and fail; the matcher rules end with "e", which
  // follows "s" in the flow.
  static const char kAbsent[] = "nopqrtuvwxyz";
  const std::string X(1, static_cast<char>('a' + (i * 7) % 26));
  const std::string Z(1, static_cast<char>('a' + (i * 5 + 1) % 26));
  const std::string Y(1, kAbsent[(i * 5) % 12]);
  switch (i % 4) {
    case 0: return "^" + X + "\\|(?:[a-z]\\|){0,6}?" + Y + "\\|";
    case 1: return X + "\\|(?:[a-z]\\|)*" + Y + "\\|";
    case 2: return "(?:" + X + "|" + Z + ")\\|.*" + Y + "\\|";
    default: return X + "\\|e\\|";
  }
}

const char* const kMatchers[] = {
    "(?:/etc/passwd|php://input|data:text/plain;base64,)", "(?i)union\\s+select\\s", "\\.\\./\\.\\./\\.\\./",
    "(?i)<script[^>]*>", "(?:\\beval|assert|base64_decode)\\s*\\(",
};

const std::vector<std::string>& mixed_args() {
  static const std::vector<std::string> a = [] {
    std::string path = "/var/www/html/wp-content/uploads/";
    while (path.size() < 290) path += "2024/01/report-final-";
    path += ".pdf";
    std::string text = "SELECT id, title, body FROM posts WHERE author = 42 AND status = 'publish' ";
    while (text.size() < 1024) text += "ORDER BY created DESC LIMIT 10 OFFSET 20 -- the archive of news ";
    text.resize(1024);
    return std::vector<std::string>{"index.php?page=contact", path, text};
  }();
  return a;
}

const std::string& mixed_dir(int n) {
  static std::map<int, std::string> dirs;
  std::string& dir = dirs[n];
  if (!dir.empty()) return dir;
  dir = files().dump_dir(n);
  dir.pop_back();
  dir += "-mixed/";
  std::filesystem::create_directories(dir);
  velk::rw::RuleDb db;
  db.functions = {{"system", "s00"}, {"eval", "e00"}};
  velk::rw::Group g{.id = 1, .name = "all", .always = 1};
  for (int i = 0; i < n; ++i) {
    const uint64_t id = 5000 + static_cast<uint64_t>(i);
    velk::rw::Rule r{.id = id, .name = "rule " + std::to_string(id), .flow_pattern = mixed_flow(i)};
    if (i % 4 == 3) r.param_matcher = velk::rw::Matcher::regex(kMatchers[(i / 4) % 5]);
    db.rules.push_back(r);
    g.refs.push_back(id);
  }
  db.groups = {g};
  db.write(dir + ".rules");
  velk::rw::write_bytes_file(dir + ".velk-lock", "");
  return dir;
}

// What the check must at least run without early refusal, with the engine's
// options: each rule's flow expression, and its matcher over the three
// arguments when the flow passes.
struct BareMixed {
  struct One {
    const pcre* flow;
    const pcre_extra* extra;
    const pcre* matcher;
  };
  std::vector<One> rules;

  BareMixed() {
    const velk_global_data* root = velk_get_global_data();
    for (const velk_rule* r = root != nullptr ? root->rules : nullptr; r != nullptr; r = r->next)
      rules.push_back({static_cast<const pcre*>(r->flow_pattern.code),
                       static_cast<const pcre_extra*>(r->flow_pattern.extra),
                       r->param_matcher.kind == VELK_MATCHER_REGEX
                           ? static_cast<const pcre*>(r->param_matcher.pattern.code)
                           : nullptr});
  }

  int run(const char* flow, int length) const {
    int ovector[30];
    int matched = 0;
    for (const One& r : rules) {
      if (pcre_exec(r.flow, r.extra, flow, length, 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, 30) <= 0 ||
          r.matcher == nullptr)
        continue;
      for (const std::string& a : mixed_args())
        matched += pcre_exec(r.matcher, nullptr, a.data(), static_cast<int>(a.size()), 0,
                             PCRE_NO_START_OPTIMIZE, ovector, 30) > 0;
    }
    return matched;
  }
};

// velk_check_chain over the mixed set; x_bare is its time over BareMixed
// (what the check cost at best before it refused early: below 1 means
// faster than that floor), best rounds in alternation.
void BM_MixedCheck(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Loaded loaded(mixed_dir(n));
  for (const std::string& a : mixed_args()) velk_add_func_param_new(a.data(), a.size());
  char flow[sizeof kFlow];
  std::memcpy(flow, kFlow, sizeof kFlow);
  velk_check_result probe;
  velk_check_chain(nullptr, &probe, 0, "system", flow, sizeof kFlow - 1, 0, 0);
  const BareMixed bare;
  if (!loaded.ok() || probe.result != 0 || bare.run(flow, sizeof kFlow - 1) != 0) {
    state.SkipWithError("the database did not load, or a rule matched");
    return;
  }
  const double ratio = velk_bench::best_ratio(
      [&] { check_chain_once(flow); },
      [&] { benchmark::DoNotOptimize(bare.run(flow, sizeof kFlow - 1)); }, 40, 0.005);
  const double ns = timed_loop(state, [&] { check_chain_once(flow); });
  velk_free_func_params_new();
  figures()[n].mixed = ns;
  figures()[n].mixed_over_bare = ratio;
  state.counters["x_bare"] = ratio;
  state.counters["ns_per_rule"] = ns / n;
}

BENCHMARK(BM_BarePcre)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_CheckChain)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_CheckChainTimed)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_PdDatabaseCheck)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_CounterCost)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_MixedCheck)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Times are the benchmarks' means; overhead and dump/flat are the
  // best-round ratios (see the header).
  std::printf("\n%6s %12s %12s %9s %12s %9s %12s %10s\n", "rules", "bare pcre", "check_chain",
              "overhead", "with timing", "overhead", "pd_check", "dump/flat");
  for (const auto& [n, f] : figures()) {
    std::printf("%6d %9.0f ns %9.0f ns %8.1f%% %9.0f ns %8.1f%% %9.0f ns %10.1f\n", n, f.bare, f.dump,
                100 * f.overhead, f.dump_timed, 100 * f.overhead_timed, f.flat, f.dump_over_flat);
  }
  std::printf("\n%6s %14s %12s %14s\n", "rules", "counters on/off", "mixed set", "mixed/bare");
  for (const auto& [n, f] : figures())
    std::printf("%6d %14.2f %9.0f ns %14.2f\n", n, f.timed_over_untimed, f.mixed, f.mixed_over_bare);
  return 0;
}
