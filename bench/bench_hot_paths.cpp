// The per-call paths of the request context and of one rule, each next to
// the ceiling it is held against:
//
//   BM_FillParamSlots      velk_free_func_params_new and velk_add_func_param_new
//                          of the call's three arguments (22, 57 and 190
//                          bytes) into the slot table
//   BM_MemcpyArgs          ceiling: memcpy of the same three arguments into
//                          a table of the same shape
//   BM_FlowAddAtCap        velk_queue_buffer_add of one call code with the
//                          flow held at its cap of 512 codes: every add
//                          drops the oldest code, and the string is moved
//                          back to the end of its area once every
//                          `adds_per_slide` adds (counted, and included in
//                          the mean)
//   BM_TwoByteStore        ceiling: the letter and its separator stored at a
//                          head that moves two bytes down an area of the
//                          same size
//   BM_WhiteListed/1       velk_is_file_white_listed of an id in the current
//   BM_WhiteListed/0       script's 100-id entry (hit), and of one that is
//                          not (miss)
//                          (version-4 white-list file written by the rule
//                          writer, read with velk_read_whitelist_from_file2
//                          into a caller's map, script chosen with
//                          velk_set_cur_php_fname)
//   BM_BinarySearch/1, /0  ceiling: a binary search over the same 100 ids
//                          in an aligned array, hit and miss
//   BM_ParamCheck/4        velk_param_check of the call (flags 4: patterns
//                          only) against 50 parameter patterns, none
//                          matching: 150 anchored matches
//   BM_ParamCheck/6        the same with the domain test too (flags 6, a
//                          50-name domain dictionary, no name matching);
//                          x_anchored_alone is each over BM_BareParamPcre/1
//                          (goal for flags 4: below 1.2)
//   BM_BareParamPcre/0     ceiling: the same 150 pcre_exec calls over the
//                          stored patterns (aligned copies of their study
//                          data made once, outside the loop)
//   BM_BareParamPcre/1     not a ceiling: the same calls with PCRE_ANCHORED
//                          alone, to show what PCRE_NO_START_OPTIMIZE costs
//                          (x_gain: the engine's options over these, best
//                          rounds in alternation)
//   BM_RuleMatch/0         velk_default_recognizer_rule_match of a rule whose
//                          flow pattern fails on the call's flow
//   BM_RuleMatch/1         of a rule whose flow pattern matches and whose
//                          parameter matcher (an expression searched in
//                          every slot) refuses all three arguments
//   BM_BareRulePcre/0      ceiling of each: bare pcre_exec of the rule's flow
//   BM_BareRulePcre/1      pattern, and for rule 1 also of its parameter
//                          matcher over the three slots, with the engine's
//                          options
//   BM_BareRulePcre/2      not a ceiling: rule 1's calls without
//                          PCRE_NO_START_OPTIMIZE (x_gain as above)
//   BM_BareRulePcre/3      not a ceiling: the same, the matcher also given
//                          the study data its file stores for it
//
// The parameter check and the rule match run against a region-dump
// database loaded by velk_make_global_copy from a temporary options
// directory, with that directory's white-list giving the current script a
// 100-id entry that holds neither rule (the white-list test of the rule
// match is a full search, as for almost every rule). The flow is 20 codes.
//
// Counters: x_ceiling is the engine path over its ceiling; on a shared
// machine separate benchmarks see different loads, so it is the best of 20
// short rounds of each loop, measured in alternation. allocs is the number
// of heap allocations made during the whole timed loop (a counting malloc
// family interposed on the process, which operator new reaches too, so PCRE
// and libstdc++ count as well; checked at start; -1 in sanitizer builds,
// where it cannot be interposed). A summary table is printed at the end.
//
// Run from a Release build without sanitizers:
//   cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_TESTS=OFF
//   cmake --build build/rel --target bench_hot_paths
//   build/rel/bench_hot_paths --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <pcre.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_text.h"
#include "bench/bench_timing.h"
#include "detection/detection.h"
#include "include/velk_engine.h"
#include "ruledb/ruledb.h"
#include "rulewriter/rule_db_writer.h"
#include "rulewriter/whitelist_writer.h"
#include "util/opts.h"

#include "bench/alloc_counter.h"

namespace {

// True when the hook sees a malloc, an operator new (libstdc++'s operator
// new calls malloc) and the engine's own allocations (a list append takes
// two: the entry and its value); otherwise every allocs counter reads -1.
bool alloc_hook_works() {
  if (!VELK_BENCH_COUNT_ALLOCS) return false;
  velk_func_params list{};
  g_allocs = 0;
  g_counting = true;
  void* p = std::malloc(24);
  benchmark::DoNotOptimize(p);
  std::free(p);
  int* q = new int(7);
  benchmark::DoNotOptimize(q);
  delete q;
  const int appended = velk_add_func_param(&list, "value", 16);
  g_counting = false;
  velk_free_func_params(&list);
  return appended == 0 && g_allocs.load() == 4;
}

bool& hook_ok() {
  static bool ok = alloc_hook_works();
  return ok;
}

// ---- the call ----------------------------------------------------------------

constexpr const char kScript[] = "/var/www/html/wp-content/plugins/contact-form/includes/submit.php";
// 20 codes, newest first.
constexpr const char kFlow[] = "s|e|a|f|m|e|s|a|b|c|d|e|f|g|h|i|j|k|l|m|";
constexpr int kFlowLen = sizeof kFlow - 1;

const std::vector<std::string>& args() {
  static const std::vector<std::string> a = {
      "index.php?page=contact",
      "/var/www/html/wp-content/uploads/2024/01/report-final.pdf",
      "SELECT id, title, body FROM posts WHERE author = 42 AND status = 'publish' ORDER BY "
      "created DESC LIMIT 10 OFFSET 20 -- page 3 of the archive listing for the category news "
      "and events, cached",
  };
  return a;
}

// The host's work per call: empty the slot table, then add the arguments.
void fill_slots() {
  velk_free_func_params_new();
  for (const std::string& p : args()) velk_add_func_param_new(p.data(), p.size());
}

// The script's white-listed ids: 100 ids, none of them a rule of the
// database; kWlHit is one of them, kWlMiss lies between two of them.
constexpr uint32_t kWlCount = 100;
uint32_t wl_id(uint32_t i) { return 20000 + 7 * i; }
const uint32_t kWlHit = wl_id(37);
const uint32_t kWlMiss = wl_id(37) + 3;

constexpr uint64_t kRuleFlowFails = 1001;
constexpr uint64_t kRuleReachesMatchers = 1002;
constexpr int kParamPatterns = 50;

using velk_bench::base36;

// Parameter patterns in the shapes rule authors use for anchored matching:
// every other one a ".*"-led search through the whole argument, the others
// a keyword that refuses at the first characters.
std::string param_pattern(int i) {
  const std::string token = "pq" + base36(static_cast<uint32_t>(i) * 7919u + 13u);
  switch (i % 4) {
    case 0: return ".*" + token + "\\s*\\(";
    case 1: return "(?i)" + token + "[0-9]+";
    case 2: return ".*(?:" + token + "|" + token + "x)://";
    default: return token + "=";
  }
}

// ---- files -----------------------------------------------------------------------

// The white-list file and the database's options directory, written once
// into a temporary directory that is removed at exit.
class Files {
 public:
  Files() {
    char tmpl[] = "/tmp/velk-bench-hot-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root_ = tmpl;
    whitelist = root_ + "/rules_whitelist";
    db_dir = root_ + "/opts/";
    std::filesystem::create_directories(db_dir);

    // The script's entry among a few others, as a site's white-list holds.
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < kWlCount; ++i) ids.push_back(wl_id((i * 31) % kWlCount));  // file order unsorted
    std::vector<velk::rw::WlRecord> records;
    for (int s = 0; s < 20; ++s)
      records.emplace_back("/var/www/html/other-" + std::to_string(s) + ".php",
                           std::vector<uint32_t>{static_cast<uint32_t>(30000 + s)});
    records.emplace_back(kScript, ids);
    const std::string wl = velk::rw::whitelist_v4_bytes(records);
    velk::rw::write_bytes_file(whitelist, wl);
    velk::rw::write_bytes_file(db_dir + "rules_whitelist", wl);

    velk::rw::RuleDb db;
    db.functions = {{"system", "s06"}, {"eval", "e04"}};
    for (int i = 0; i < kParamPatterns; ++i) db.param_patterns.push_back({.pattern = param_pattern(i)});
    for (int i = 0; i < 50; ++i) {
      std::string domain = "d";
      domain += base36(static_cast<uint32_t>(i));
      domain += ".example.net";
      db.domains.push_back(domain);
    }
    // The flow's third code is "a": the first rule fails there, the second
    // passes and reaches its parameter matcher.
    db.rules.push_back({.id = kRuleFlowFails, .name = "flow fails", .flow_pattern = "^s\\|e\\|b\\|"});
    db.rules.push_back({.id = kRuleReachesMatchers,
                        .name = "reaches the matchers",
                        .flow_pattern = "^s\\|e\\|a\\|",
                        .param_matcher = velk::rw::Matcher::regex(
                            velk::rw::Pattern("(?:/etc/passwd|php://input|data:text/plain;base64,)"))});
    db.groups = {{.id = 1, .name = "main", .always = 1, .refs = {kRuleFlowFails, kRuleReachesMatchers}}};
    db.write(db_dir + ".rules");
    velk::rw::write_bytes_file(db_dir + ".velk-lock", "");
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string whitelist, db_dir;

 private:
  std::string root_;
};

Files& files() {
  static Files f;
  return f;
}

// Loads the database while it lives, as the host does at request start:
// current script set (its white-list entry chosen from the database's map)
// and the call's arguments in the slots.
class Loaded {
 public:
  Loaded() {
    std::memcpy(saved_, velk_opts_dir, sizeof saved_);
    velk_set_opts_dir(files().db_dir.c_str());
    ok_ = velk_make_global_copy(nullptr) == VELK_LOAD_OK && velk_db_param_patterns != nullptr;
    velk_set_cur_php_fname(kScript, nullptr, 1);
    ok_ = ok_ && velk_cur_script_wl != nullptr;
    fill_slots();
  }
  ~Loaded() {
    velk_free_global_copy();
    velk_set_cur_php_fname(nullptr, nullptr, 1);
    velk_free_func_params_new();
    std::memcpy(velk_opts_dir, saved_, sizeof saved_);
  }
  bool ok() const { return ok_; }

  // The rule record of an id, in place in the loaded region.
  static const velk_rule* rule(uint64_t id) {
    const velk_global_data* root = velk_get_global_data();
    for (const velk_rule* r = root != nullptr ? root->rules : nullptr; r != nullptr; r = r->next)
      if (r->id == id) return r;
    return nullptr;
  }

 private:
  char saved_[VELK_PATH_MAX];
  bool ok_ = false;
};

// ---- timing ------------------------------------------------------------------------


// One row of the summary: an engine path and its ceiling.
struct Row {
  const char* path = "";
  const char* ceiling = "";
  double ns = 0, ceiling_ns = 0, ratio = 0;
  double allocs = -1;
};
std::map<int, Row>& rows() {
  static std::map<int, Row> r;
  return r;
}
// The same ceilings with PCRE's start-of-match optimisations left on, by
// row: mean time, and the best-round ratio of the engine's options over
// these.
struct StartOpt {
  double ns = 0, gain = 0;
};
std::map<int, StartOpt>& start_opt_rows() {
  static std::map<int, StartOpt> r;
  return r;
}

// Mean nanoseconds per iteration of the benchmark loop, timed by hand, with
// the heap allocations made during it in *allocs (-1 when not counted).
template <class Fn>
double timed_loop(benchmark::State& state, Fn&& fn, double* allocs = nullptr) {
  const bool counting = allocs != nullptr && hook_ok();
  g_allocs = 0;
  g_counting = counting;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) fn();
  const auto t1 = std::chrono::steady_clock::now();
  g_counting = false;
  if (allocs != nullptr) *allocs = counting ? static_cast<double>(g_allocs.load()) : -1;
  return state.iterations() == 0
             ? 0
             : std::chrono::duration<double, std::nano>(t1 - t0).count() /
                   static_cast<double>(state.iterations());
}

// Records an engine path's figures in its row and as counters.
void report(benchmark::State& state, int row, const char* path, const char* ceiling, double ns,
            double ratio, double allocs) {
  Row& r = rows()[row];
  r.path = path;
  r.ceiling = ceiling;
  r.ns = ns;
  r.ratio = ratio;
  r.allocs = allocs;
  state.counters["x_ceiling"] = ratio;
  state.counters["allocs"] = allocs;
}

// ---- parameter slots ---------------------------------------------------------------

// A table of the slots' shape, the destination of the ceiling's copies.
velk_param_slot g_copy_table[VELK_PARAM_SLOT_COUNT];

void copy_args() {
  int i = 0;
  for (const std::string& p : args()) std::memcpy(g_copy_table[i++].value, p.data(), p.size());
  benchmark::ClobberMemory();
}

void BM_FillParamSlots(benchmark::State& state) {
  fill_slots();
  if (velk_param_count != 3 || velk_param_lens[2] != static_cast<int32_t>(args()[2].size()) ||
      std::memcmp(velk_param_slots[1].value, args()[1].data(), args()[1].size()) != 0) {
    state.SkipWithError("the slots do not hold the call's arguments");
    return;
  }
  const double ratio = velk_bench::best_ratio(fill_slots, copy_args);
  double allocs = -1;
  const double ns = timed_loop(state, fill_slots, &allocs);
  report(state, 10, "fill 3 parameter slots (22+57+190 B)", "memcpy of the same bytes", ns, ratio, allocs);
  velk_free_func_params_new();
}

void BM_MemcpyArgs(benchmark::State& state) { rows()[10].ceiling_ns = timed_loop(state, copy_args); }

// ---- flow ----------------------------------------------------------------------------

// Letters cycle through the alphabet, so that no add repeats the newest code.
char g_next_letter = 'a';
inline char next_letter() {
  const char c = g_next_letter;
  g_next_letter = c == 'z' ? 'a' : static_cast<char>(c + 1);
  return c;
}

void flow_add() { velk_queue_buffer_add(next_letter()); }

char g_store_area[VELK_QUEUE_AREA];
char* g_store_head = g_store_area + VELK_QUEUE_AREA - 1;

void two_byte_store() {
  if (g_store_head - g_store_area < 2) g_store_head = g_store_area + VELK_QUEUE_AREA - 1;
  g_store_head -= 2;
  g_store_head[0] = next_letter();
  g_store_head[1] = '|';
  benchmark::ClobberMemory();
}

void BM_FlowAddAtCap(benchmark::State& state) {
  velk_queue_buffer_init(0);  // no folding: every add is a new code
  for (int i = 0; i < VELK_QUEUE_MAX_CODES + 3; ++i) flow_add();
  if (velk_queue_buffer_string_len() != 2 * VELK_QUEUE_MAX_CODES) {
    state.SkipWithError("the flow is not at its cap");
    return;
  }
  // How often the string moves back to the end of its area: the head jumps
  // up instead of two bytes down.
  int slides = 0;
  const int probe_adds = 20000;
  for (int i = 0; i < probe_adds; ++i) {
    const char* before = velk_queue_buffer_string();
    flow_add();
    slides += velk_queue_buffer_string() > before;
  }
  const double ratio = velk_bench::best_ratio(flow_add, two_byte_store);
  double allocs = -1;
  const double ns = timed_loop(state, flow_add, &allocs);
  if (velk_queue_buffer_string_len() != 2 * VELK_QUEUE_MAX_CODES) state.SkipWithError("the flow left its cap");
  report(state, 20, "flow add at the 512-code cap", "two-byte store", ns, ratio, allocs);
  state.counters["adds_per_slide"] = slides > 0 ? static_cast<double>(probe_adds) / slides : 0;
  velk_queue_buffer_init(0);
}

void BM_TwoByteStore(benchmark::State& state) { rows()[20].ceiling_ns = timed_loop(state, two_byte_store); }

// ---- white-list test ------------------------------------------------------------------

// The white-list file read into a caller's map, the script's entry chosen,
// while it lives.
class WhiteList {
 public:
  WhiteList() {
    velk_read_whitelist_from_file2(&map_, files().whitelist.c_str(), -1);
    velk_set_cur_php_fname(kScript, &map_, 1);
  }
  ~WhiteList() {
    velk_set_cur_php_fname(nullptr, nullptr, 1);
    velk_free_rules_whitelist(&map_);
    velk_free_wl_buffer();
  }
  bool ok() const {
    return velk_cur_script_wl != nullptr && velk_cur_script_wl[0] == kWlCount &&
           velk_is_file_white_listed(kWlHit) == 1 && velk_is_file_white_listed(kWlMiss) == 0;
  }

 private:
  velk_map_ptr map_{};
};

// The same ids, sorted largest first, in an aligned array.
std::vector<uint32_t> sorted_ids() {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < kWlCount; ++i) ids.push_back(wl_id(i));
  std::sort(ids.begin(), ids.end(), [](uint32_t a, uint32_t b) { return a > b; });
  return ids;
}

bool search_desc(const uint32_t* ids, size_t k, uint32_t id) {
  size_t lo = 0, hi = k;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (id < ids[mid])
      lo = mid + 1;
    else if (id == ids[mid])
      return true;
    else
      hi = mid;
  }
  return false;
}

void BM_WhiteListed(benchmark::State& state) {
  const bool hit = state.range(0) == 1;
  WhiteList wl;
  if (!wl.ok()) {
    state.SkipWithError("the white-list entry is not in effect");
    return;
  }
  uint32_t id = hit ? kWlHit : kWlMiss;
  const std::vector<uint32_t> ids = sorted_ids();
  auto engine = [&] {
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(velk_is_file_white_listed(id));
  };
  auto bare = [&] {
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(search_desc(ids.data(), ids.size(), id));
  };
  const double ratio = velk_bench::best_ratio(engine, bare);
  double allocs = -1;
  const double ns = timed_loop(state, engine, &allocs);
  report(state, hit ? 30 : 31, hit ? "white-list test, id in the 100-id entry" : "white-list test, id not in it",
         "binary search, aligned array", ns, ratio, allocs);
  state.SetLabel(hit ? "hit" : "miss");
}

void BM_BinarySearch(benchmark::State& state) {
  const bool hit = state.range(0) == 1;
  uint32_t id = hit ? kWlHit : kWlMiss;
  const std::vector<uint32_t> ids = sorted_ids();
  rows()[hit ? 30 : 31].ceiling_ns = timed_loop(state, [&] {
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(search_desc(ids.data(), ids.size(), id));
  });
  state.SetLabel(hit ? "hit" : "miss");
}

// ---- parameter check --------------------------------------------------------------------

// The study data of a stored expression as the engine hands it to
// pcre_exec: an aligned copy, with the flags that stay meaningful in a
// stored file.
pcre_extra aligned_extra(const void* stored) {
  pcre_extra e{};
  if (stored != nullptr) {
    std::memcpy(&e, stored, sizeof e);
    e.flags &= PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  }
  return e;
}

// The parameter patterns of the loaded database, with aligned study data.
struct BareParamPatterns {
  std::vector<const pcre*> codes;
  std::vector<pcre_extra> extras;

  BareParamPatterns() {
    for (const velk_param_pattern* p = velk_db_param_patterns; p != nullptr; p = p->next) {
      codes.push_back(static_cast<const pcre*>(p->code));
      extras.push_back(aligned_extra(p->extra));
    }
  }

  // Every pattern over every argument, anchored; the number of matches.
  // options: the engine's, or PCRE_ANCHORED alone (informational).
  int run(int options = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE) const {
    int ovector[30];
    int matched = 0;
    for (const std::string& a : args()) {
      for (size_t i = 0; i < codes.size(); ++i) {
        matched += pcre_exec(codes[i], &extras[i], a.data(), static_cast<int>(a.size()), 0, options,
                             ovector, 30) > 0;
      }
    }
    return matched;
  }
};

void BM_ParamCheck(benchmark::State& state) {
  const int flags = static_cast<int>(state.range(0));
  Loaded loaded;
  const BareParamPatterns bare;
  char probe = 's';
  velk_param_check(&probe, nullptr, flags);
  if (!loaded.ok() || static_cast<int>(bare.codes.size()) != kParamPatterns || bare.run() != 0 ||
      probe != 's') {
    state.SkipWithError("the database did not load, or a pattern matched");
    return;
  }
  auto engine = [&] {
    char code = 's';
    velk_param_check(&code, nullptr, flags);
    benchmark::DoNotOptimize(code);
  };
  const double ratio = velk_bench::best_ratio(engine, [&] { benchmark::DoNotOptimize(bare.run()); });
  // The goal's floor: PCRE with its own early refusals (start-up
  // optimisations on), which the engine's refusals stand in for.
  state.counters["x_anchored_alone"] =
      velk_bench::best_ratio(engine, [&] { benchmark::DoNotOptimize(bare.run(PCRE_ANCHORED)); });
  double allocs = -1;
  const double ns = timed_loop(state, engine, &allocs);
  report(state, flags == 4 ? 40 : 41,
         flags == 4 ? "param check, 3 args x 50 patterns (flags 4)" : "  the same + domain test (flags 6)",
         "150 bare pcre_exec", ns, ratio, allocs);
  state.counters["ns_per_match"] = ns / (3.0 * kParamPatterns);
  state.SetLabel(flags == 4 ? "patterns" : "patterns + domains");
}

void BM_BareParamPcre(benchmark::State& state) {
  const bool start_opt = state.range(0) == 1;
  Loaded loaded;
  const BareParamPatterns bare;
  if (!loaded.ok() || static_cast<int>(bare.codes.size()) != kParamPatterns) {
    state.SkipWithError("the database did not load");
    return;
  }
  const int options = start_opt ? PCRE_ANCHORED : PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
  if (bare.run(options) != 0) {
    state.SkipWithError("a pattern matched");
    return;
  }
  const double ns = timed_loop(state, [&] { benchmark::DoNotOptimize(bare.run(options)); });
  if (start_opt) {
    const double gain = velk_bench::best_ratio([&] { benchmark::DoNotOptimize(bare.run()); },
                                   [&] { benchmark::DoNotOptimize(bare.run(options)); });
    start_opt_rows()[40] = {ns, gain};
    state.counters["x_gain"] = gain;
  } else {
    rows()[40].ceiling_ns = ns;
    rows()[41].ceiling_ns = ns;
  }
  state.counters["ns_per_match"] = ns / (3.0 * kParamPatterns);
  state.SetLabel(start_opt ? "PCRE_ANCHORED alone" : "engine options");
}

// ---- rule match ----------------------------------------------------------------------------

// The pcre_exec calls a rule's match must make on this call: its flow
// pattern, anchored, and (when the flow passes) its parameter matcher
// searched in every slot, without study data, as the engine runs them.
struct BareRule {
  const pcre* flow_code = nullptr;
  pcre_extra flow_extra{};
  const pcre* matcher_code = nullptr;

  // PCRE_NO_START_OPTIMIZE, or 0 to leave the optimisations on; and
  // whether the matcher runs with the study data the file stores for it
  // (informational, both).
  int no_start_opt = PCRE_NO_START_OPTIMIZE;
  bool matcher_study = false;
  pcre_extra matcher_extra{};

  explicit BareRule(const velk_rule* r) {
    flow_code = static_cast<const pcre*>(r->flow_pattern.code);
    flow_extra = aligned_extra(r->flow_pattern.extra);
    if (r->param_matcher.kind == VELK_MATCHER_REGEX) {
      matcher_code = static_cast<const pcre*>(r->param_matcher.pattern.code);
      matcher_extra = aligned_extra(r->param_matcher.pattern.extra);
    }
  }

  int run(const char* flow) const {
    int ovector[30];
    int rc = pcre_exec(flow_code, &flow_extra, flow, kFlowLen, 0, PCRE_ANCHORED | no_start_opt, ovector, 30);
    if (rc <= 0 || matcher_code == nullptr) return rc;
    int matched = 0;
    for (const std::string& a : args())
      matched += pcre_exec(matcher_code, matcher_study ? &matcher_extra : nullptr, a.data(),
                           static_cast<int>(a.size()), 0, no_start_opt, ovector, 30) > 0;
    return matched;
  }
};

void BM_RuleMatch(benchmark::State& state) {
  const bool reaches = state.range(0) == 1;
  Loaded loaded;
  const velk_rule* rule = Loaded::rule(reaches ? kRuleReachesMatchers : kRuleFlowFails);
  char flow[sizeof kFlow];
  std::memcpy(flow, kFlow, sizeof kFlow);
  if (!loaded.ok() || rule == nullptr ||
      velk_default_recognizer_rule_match(rule, flow, kFlowLen, "system") != 0) {
    state.SkipWithError("the database did not load, or the rule matched");
    return;
  }
  const BareRule bare(rule);
  if (bare.run(flow) != (reaches ? 0 : PCRE_ERROR_NOMATCH)) {
    state.SkipWithError("the rule does not stop where it should");
    return;
  }
  auto engine = [&] {
    benchmark::DoNotOptimize(velk_default_recognizer_rule_match(rule, flow, kFlowLen, "system"));
  };
  const double ratio = velk_bench::best_ratio(engine, [&] { benchmark::DoNotOptimize(bare.run(flow)); });
  double allocs = -1;
  const double ns = timed_loop(state, engine, &allocs);
  report(state, reaches ? 51 : 50,
         reaches ? "rule match, refused by its parameter matcher" : "rule match, refused by its flow",
         reaches ? "bare pcre_exec: flow + matcher x 3" : "bare pcre_exec of its flow pattern", ns, ratio,
         allocs);
  state.SetLabel(reaches ? "parameter matcher" : "flow");
}

// Argument: the rule (0 or 1); 2 is rule 1 with PCRE's start-of-match
// optimisations left on, 3 also with the matcher's stored study data.
void BM_BareRulePcre(benchmark::State& state) {
  const bool start_opt = state.range(0) >= 2;
  const bool reaches = state.range(0) >= 1;
  Loaded loaded;
  const velk_rule* rule = Loaded::rule(reaches ? kRuleReachesMatchers : kRuleFlowFails);
  if (!loaded.ok() || rule == nullptr) {
    state.SkipWithError("the database did not load");
    return;
  }
  BareRule bare(rule);
  if (start_opt) bare.no_start_opt = 0;
  bare.matcher_study = state.range(0) == 3;
  const double ns = timed_loop(state, [&] { benchmark::DoNotOptimize(bare.run(kFlow)); });
  if (start_opt) {
    const BareRule engine_options(rule);
    const double gain = velk_bench::best_ratio([&] { benchmark::DoNotOptimize(engine_options.run(kFlow)); },
                                   [&] { benchmark::DoNotOptimize(bare.run(kFlow)); });
    start_opt_rows()[bare.matcher_study ? 52 : 51] = {ns, gain};
    state.counters["x_gain"] = gain;
  } else {
    rows()[reaches ? 51 : 50].ceiling_ns = ns;
  }
  state.SetLabel(bare.matcher_study ? "flow + matcher x 3, start optimisations and study data"
                 : start_opt      ? "flow + matcher x 3, start optimisations on"
                 : reaches        ? "flow + matcher x 3"
                                  : "flow");
}

BENCHMARK(BM_MemcpyArgs);
BENCHMARK(BM_FillParamSlots);
BENCHMARK(BM_TwoByteStore);
BENCHMARK(BM_FlowAddAtCap);
BENCHMARK(BM_BinarySearch)->Arg(1)->Arg(0);
BENCHMARK(BM_WhiteListed)->Arg(1)->Arg(0);
BENCHMARK(BM_BareParamPcre)->Arg(0)->Arg(1);
BENCHMARK(BM_ParamCheck)->Arg(4)->Arg(6);
BENCHMARK(BM_BareRulePcre)->Arg(0)->Arg(1)->Arg(2)->Arg(3);
BENCHMARK(BM_RuleMatch)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("allocation counting: %s\n",
              hook_ok() ? "on (malloc, operator new and the engine's own allocations seen)" : "off (allocs read -1)");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Times are the last run's means; x ceiling is its best-round ratio.
  std::printf("\n%-48s %-36s %10s %10s %9s %7s\n", "path", "ceiling", "engine", "ceiling", "x ceiling",
              "allocs");
  for (const auto& [id, r] : rows()) {
    if (r.ns == 0) continue;
    std::printf("%-48s %-36s %7.1f ns %7.1f ns %9.2f %7.0f\n", r.path, r.ceiling, r.ns, r.ceiling_ns,
                r.ratio, r.allocs);
  }
  if (!start_opt_rows().empty()) {
    std::printf("\nThe ceilings with PCRE's start-of-match optimisations on (PCRE_NO_START_OPTIMIZE left out);\n"
                "x is the engine's options over these, best rounds:\n");
    const char* what[] = {"150 pcre_exec, PCRE_ANCHORED alone", "flow + matcher x 3, no NO_START_OPTIMIZE",
                          "  the same, matcher with its study data"};
    for (const auto& [id, o] : start_opt_rows()) {
      if (o.ns == 0) continue;
      std::printf("%-48s %7.1f ns  x %.2f\n", what[id == 40 ? 0 : id - 50], o.ns, o.gain);
    }
  }
  return 0;
}
