// match_rules for one hooked call against flat files of 10 to 10,000 rules,
// next to the floor: the same call against databases of one pattern that
// never matches and no rules.
//
// The call: a 40-character flow, three parameters of 22, 57 and 190 bytes
// and a 66-character script path. Two functions of the same file take it
// (third argument):
//   0  flags 0x1C: the flow, every parameter and the script are scanned,
//      the databases that grow with the rules (5 scans)
//   1  flags 0x6BC: also the first-parameter database, the exclusion
//      database over the parameters and the script, and the domain database
//      over the parameters' hosts (13 scans)
// All rules sit in each function's list (the worst case for rule
// selection); each needs a flow pattern and a parameter pattern; every
// tenth parameter pattern is confirmed by PCRE. The call is benign, as
// almost every call is: some flow patterns match, no rule does.
//
// Two shapes of flow pattern (second argument):
//   0  literal call sequences ("c|b|a|"): Hyperscan's fast literal
//      matchers, the setting of the goal (1,000 rules within 3x the floor)
//   1  chains with any calls between ("c\|.*b\|.*a\|"): far more work for
//      Hyperscan itself, to show that the engine's share stays the same
// BM_HsScansAlone runs the same hs_scan calls with a callback that does
// nothing: the library's share. x_hs is match_rules over it.
//
// Counters: x_floor is the mean time of one call divided by the floor's;
// allocs is the number of heap allocations made by the timed loop (a
// counting malloc interposed on the whole process, so the Hyperscan and
// PCRE libraries count too; -1 in sanitizer builds, where it cannot be
// interposed).
//
// Run from a Release build without sanitizers:
//   build/rel/bench_match_rules --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "detection/detection.h"
#include "flatdb/flatdb.h"
#include "include/velk/params.h"
#include "include/velk/script.h"
#include "include/velk/whitelist.h"
#include "rulewriter/flat_writer.h"

#include "bench/alloc_counter.h"
#include "bench/bench_text.h"

namespace {

using velk::rw::FlatFile;
using velk::rw::FlatFunction;
using velk::rw::HsPattern;

constexpr uint64_t kProfileFlags[2] = {0x4 | 0x8 | 0x10,
                                       0x4 | 0x8 | 0x10 | 0x20 | 0x80 | 0x200 | 0x400};
constexpr uint32_t kFixedBits = 16;

const char kFlow[] = "s|f|r|e|i|m|o|c|a|b|x|y|z|q|w|t|u|p|g|h|";  // 40 characters
const std::vector<std::string> kParams = {
    "index.php?page=contact",
    "/var/www/html/wp-content/uploads/2024/01/report-final.pdf",
    "SELECT id, title, body FROM posts WHERE author = 42 AND status = 'publish' ORDER BY "
    "created DESC LIMIT 10 OFFSET 20 -- page 3 of the archive listing for the category news "
    "and events, cached",
};
const char kScript[] = "/var/www/html/wp-content/plugins/contact-form/includes/submit.php";

using velk_bench::base36;

// A flow pattern per rule: three call codes, newest first, either next to
// each other (shape 0) or with any calls between them (shape 1). The
// triples are spread over all 26^3 so that a few of them occur in the call.
std::string flow_pattern(uint32_t i, int shape) {
  const std::string gap = shape == 0 ? "" : ".*";
  const uint32_t t = (i * 7919u + 11u) % (26 * 26 * 26);
  const std::string a(1, static_cast<char>('a' + t % 26));
  const std::string b(1, static_cast<char>('a' + (t / 26) % 26));
  const std::string c(1, static_cast<char>('a' + t / 676));
  return c + "\\|" + gap + b + "\\|" + gap + a + "\\|";
}

// The two functions of a file, one per profile, over the same databases
// (0 flow, 1 parameters, 2 script, 3 exclusion, 4 domains, 5 first
// parameter) and the same rules.
void add_functions(FlatFile& f, const std::vector<velk::rw::FlatRule>& rules) {
  FlatFunction fn;
  fn.name = "file_put_contents";
  fn.letter = 'f';
  fn.flow_db = 0;
  fn.param_db = 1;
  fn.script_db = 2;
  fn.first_param_db = 5;
  fn.rules = rules;
  f.exclusion_db = 3;
  f.domain_db = 4;
  for (uint64_t flags : kProfileFlags) {
    fn.flags = flags;
    f.functions.push_back(fn);
  }
}

FlatFile rules_file(uint32_t rules, int shape) {
  FlatFile f;
  f.state_words = static_cast<int32_t>((kFixedBits + 2 * rules + 63) / 64);
  f.initial_bits = {1, 8, 9, 12};
  std::vector<HsPattern> flow, param, first_param, script, exclusion, domains;
  std::vector<velk::rw::FlatRule> list;
  for (uint32_t i = 0; i < rules; ++i) {
    const uint32_t flow_bit = kFixedBits + 2 * i, param_bit = flow_bit + 1;
    flow.push_back({flow_pattern(i, shape), flow_bit, HS_FLAG_SINGLEMATCH});
    const std::string token = "pq" + base36(i * 7919u + 13u);
    if (i % 10 == 0) {
      param.push_back({token + "\\s*\\(", f.confirmed_id(f.confirms.size()), HS_FLAG_SINGLEMATCH});
      f.confirms.push_back({static_cast<int32_t>(param_bit), ".*" + token + "\\s*\\("});
    } else if (i % 3 == 0) {
      param.push_back({token + "[0-9]+", param_bit, HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH});
    } else {
      param.push_back({token, param_bit, HS_FLAG_SINGLEMATCH});
    }
    if (i % 10 == 5) first_param.push_back({"^" + token + "=", param_bit, HS_FLAG_SINGLEMATCH});
    if (i % 20 == 0) script.push_back({"/up" + base36(i) + "\\.php$", param_bit, HS_FLAG_SINGLEMATCH});
    if (i % 10 == 0) domains.push_back({"^d" + base36(i) + "\\.example\\.net$", 0, HS_FLAG_SINGLEMATCH});
    list.push_back({static_cast<int32_t>(1000 + i), 0, 0, 0, "rule " + std::to_string(i),
                    {flow_bit, param_bit}});
  }
  exclusion = {{"^/var/www/html/wp-admin/", 0, HS_FLAG_SINGLEMATCH},
               {"\\.bak$", 0, HS_FLAG_SINGLEMATCH},
               {"^/usr/share/php/", 0, HS_FLAG_SINGLEMATCH}};
  if (script.empty()) script.push_back({"/upload\\.php$", kFixedBits + 1, 0});
  if (domains.empty()) domains.push_back({"^evil\\.example\\.net$", 0, 0});
  if (first_param.empty()) first_param.push_back({"^pq=", kFixedBits + 1, 0});
  f.databases = {flow, param, script, exclusion, domains, first_param};
  f.groups = {{0, 1}};
  add_functions(f, list);
  return f;
}

// The floor: every database one pattern that never matches, no rules.
FlatFile floor_file() {
  FlatFile f;
  f.state_words = 1;
  f.initial_bits = {1, 8, 9, 12};
  const std::vector<HsPattern> never = {{"\\x01\\x02never\\x03\\x04", 20, 0}};
  f.databases = {never, never, never, never, never, never};
  add_functions(f, {});
  return f;
}

class Files {
 public:
  Files() {
    char tmpl[] = "/tmp/velk-bench-match-XXXXXX";
    dir_ = mkdtemp(tmpl);
    missing_ = dir_ + "/missing";
  }
  ~Files() {
    velk_pd_database_deinit();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Loads the file of `rules` rules of a shape (0 rules: the floor),
  // writing it on first use, and returns the function of a profile.
  const velk_pd_function* load(uint32_t rules, int shape, int profile) {
    const uint64_t key = uint64_t{rules} * 2 + static_cast<uint64_t>(shape);
    if (loaded_ != key) {
      std::string& path = paths_[key];
      if (path.empty()) {
        path = dir_ + "/" + std::to_string(key) + ".rules.v2";
        velk::rw::FlatLayout layout;
        velk::rw::write_flat_file(path, rules == 0 ? floor_file() : rules_file(rules, shape),
                                  &layout);
        records_[key] = {layout.functions[0].record, layout.functions[1].record};
      }
      velk_pd_set_v2_database_paths(path.c_str(), missing_.c_str());
      if (velk_pd_database_init() != 1 || velk_pd_scratch == nullptr) std::abort();
      loaded_ = key;
    }
    return reinterpret_cast<const velk_pd_function*>(velk_pd_map + records_[key][profile]);
  }

 private:
  std::string dir_;
  std::string missing_;
  std::map<uint64_t, std::string> paths_;
  std::map<uint64_t, std::array<uint64_t, 2>> records_;
  uint64_t loaded_ = ~0ull;
};

Files& files() {
  static Files f;
  return f;
}

void set_call() {
  velk_free_func_params_new();
  for (const std::string& p : kParams) velk_add_func_param_new(p.c_str(), p.size());
  velk_set_cur_php_fname(kScript, nullptr, 1);
}

// Mean nanoseconds of one call, over a fixed loop.
double mean_call_ns(const velk_pd_function* fn, int calls) {
  uint64_t st = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    benchmark::DoNotOptimize(match_rules(fn, kFlow, sizeof kFlow - 1, 0, 0, &st));
  }
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

// The floor of a profile: the median of nine loops.
double floor_ns(int profile) {
  static double ns[2] = {0, 0};
  if (ns[profile] == 0) {
    set_call();
    const velk_pd_function* fn = files().load(0, 0, profile);
    mean_call_ns(fn, 20000);  // warm up
    std::vector<double> runs;
    for (int i = 0; i < 9; ++i) runs.push_back(mean_call_ns(fn, 20000));
    std::sort(runs.begin(), runs.end());
    ns[profile] = runs[runs.size() / 2];
  }
  return ns[profile];
}

std::string label(uint32_t rules, int shape, int profile) {
  std::string s = profile == 0 ? "5 scans, " : "13 scans, ";
  if (rules == 0) return s + "floor";
  return s + std::to_string(rules) + (shape == 0 ? " rules, literal flows" : " rules, .* chains");
}

// The library's share: the same hs_scan calls over the same texts and
// databases, with a callback that does nothing.
int ignore_match(unsigned int, unsigned long long, unsigned long long, unsigned int, void*) {
  return 0;
}

std::map<std::array<int64_t, 3>, double>& hs_alone_ns() {
  static std::map<std::array<int64_t, 3>, double> m;
  return m;
}

void BM_HsScansAlone(benchmark::State& state) {
  const uint32_t rules = static_cast<uint32_t>(state.range(0));
  const int shape = static_cast<int>(state.range(1));
  const int profile = static_cast<int>(state.range(2));
  set_call();
  const velk_pd_function* fn = files().load(rules, shape, profile);
  const velk_pd_header* h = velk_pd_get_header();
  auto db = [](uint64_t off) { return reinterpret_cast<const hs_database_t*>(velk_pd_at(off)); };
  auto run = [&](const hs_database_t* d, const char* text, size_t len) {
    hs_scan(d, text, static_cast<unsigned int>(len), 0, velk_pd_scratch, ignore_match, nullptr);
  };
  const size_t script_len = std::strlen(kScript);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    run(db(fn->flow_db), kFlow, sizeof kFlow - 1);
    for (const std::string& p : kParams) run(db(fn->param_db), p.data(), p.size());
    run(db(fn->script_db), kScript, script_len);
    if (profile == 1) {
      run(db(fn->first_param_db), kParams[0].data(), kParams[0].size());
      for (const std::string& p : kParams) run(db(h->exclusion_db), p.data(), p.size());
      run(db(h->exclusion_db), kScript, script_len);
      char domain[256] = {};
      for (const std::string& p : kParams) {
        velk_extract_domain_name(p.c_str(), domain);
        run(db(h->domain_db), domain, std::strlen(domain));
      }
    }
  }
  const auto t1 = std::chrono::steady_clock::now();
  hs_alone_ns()[{state.range(0), state.range(1), state.range(2)}] =
      std::chrono::duration<double, std::nano>(t1 - t0).count() /
      static_cast<double>(state.iterations());
  state.SetLabel(label(rules, shape, profile));
}

void BM_MatchRules(benchmark::State& state) {
  const uint32_t rules = static_cast<uint32_t>(state.range(0));
  const int shape = static_cast<int>(state.range(1));
  const int profile = static_cast<int>(state.range(2));
  const double floor = floor_ns(profile);
  set_call();
  const velk_pd_function* fn = files().load(rules, shape, profile);
  uint64_t st = 0;
  if (match_rules(fn, kFlow, sizeof kFlow - 1, 0, 0, &st) != nullptr) {
    state.SkipWithError("the benign call matched a rule");
  }

  g_allocs = 0;
  g_counting = true;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(match_rules(fn, kFlow, sizeof kFlow - 1, 0, 0, &st));
  }
  const auto t1 = std::chrono::steady_clock::now();
  g_counting = false;
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() /
                    static_cast<double>(state.iterations());
  state.counters["x_floor"] = ns / floor;
  const auto hs = hs_alone_ns().find({state.range(0), state.range(1), state.range(2)});
  if (hs != hs_alone_ns().end()) state.counters["x_hs"] = ns / hs->second;
  state.counters["allocs"] = VELK_BENCH_COUNT_ALLOCS ? static_cast<double>(g_allocs.load()) : -1;
  state.counters["W"] = velk_pd_idx.words;
  state.SetLabel(label(rules, shape, profile));
}

// {rules, shape, profile}; the files of each shape are written once.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int profile : {0, 1}) {
    b->Args({0, 0, profile});
    for (int rules : {10, 100, 1000, 10000}) b->Args({rules, 0, profile});
  }
  for (int rules : {100, 1000, 10000}) b->Args({rules, 1, 0});
}

// With repetitions, the fastest run next to the median: the machine's other
// work only ever adds time.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_HsScansAlone)->Apply(Sizes)->ComputeStatistics("min", fastest)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_MatchRules)->Apply(Sizes)->ComputeStatistics("min", fastest)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
