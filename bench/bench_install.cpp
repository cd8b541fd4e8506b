// Installing a compiled rule set (velk::install::install_compiled), and how
// long the install waits for its exclusive lock while workers reload.
//
// BM_Install/<rules>/<scripts>: one install of a set of that many rules and
// per-script rule files (plus a white-list), alternating between two sets
// so every install replaces the other's files. The floor is what any
// staged install must do with the same files: copy each into a new file
// of a staging directory with an fsync, rename each into place and fsync
// the directory. Counter "x_floor" is the install's time over the floor's
// (best of 5, measured in the same run); the phases are in stage_ms,
// check_ms (the child process that restores, maps and loads everything)
// and hold_ms (time the exclusive lock is held).
//
// BM_LockWait/<workers>/<restore>: the same install of the small set while
// that many worker processes load and unload in a tight loop, either
// mapping the dumps (restore 0: no lock taken) or, with the dumps' address
// banks taken, restoring every ".rules" under the shared lock (restore 1,
// the worst case: a waiting writer has no priority over shared locks).
// Counters: wait_ms (mean), wait_max_ms, hold_ms.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "installer/install.h"
#include "include/velk/loader.h"
#include "rulewriter/rule_db_writer.h"
#include "rulewriter/script_rules_writer.h"
#include "rulewriter/whitelist_writer.h"
#include "util/opts.h"

namespace {

namespace fs = std::filesystem;

class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/velk-bench-install-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// A compiled set: `rules` flow rules in one always group, `scripts` script
// rule files, a white-list. `salt` makes two sets differ.
void write_set(const std::string& dir, int rules, int scripts, int salt) {
  fs::create_directories(dir + "/phpvelk.compiled.rules");
  velk::rw::RuleDb db;
  db.functions = {{"eval", "e00"}, {"system", "s04"}};
  velk::rw::Group g{.id = 1, .name = "all", .always = 1};
  for (int i = 1; i <= rules; ++i) {
    const std::string id = std::to_string(i);
    db.rules.push_back({.id = static_cast<uint64_t>(i), .name = "rule " + id + "/" + std::to_string(salt),
                        .flow_pattern = "^e\\|(?:[a-z]\\|){0,8}s" + id + "\\|"});
    g.refs.push_back(static_cast<uint64_t>(i));
  }
  db.groups = {g};
  db.write_dump(dir + "/.rules");
  velk::rw::ScriptList list;
  for (int i = 0; i < scripts; ++i) {
    const std::string base = "script" + std::to_string(i);
    velk::rw::ScriptRules{.rules = {{.id = static_cast<uint64_t>(2000 + i + salt), .flow_pattern = "^f\\|u\\|"}}}
        .write_dump(dir + "/phpvelk.compiled.rules/" + base + ".srule");
    list.entries.emplace_back("/var/www/html/" + base + ".php", base);
  }
  list.write_dump(dir + "/phpvelk.compiled.rules/autorules.slist");
  velk::rw::write_bytes_file(dir + "/rules_whitelist", velk::rw::whitelist_v4_bytes({{"/var/www/html/a.php", {1}}}));
}

// The floor: copy with fsync into staging, rename into place, fsync the
// directory.
double floor_ms(const std::string& set, const std::string& root) {
  const std::string stage = root + "/.floor-stage", live = root + "/floor-live";
  fs::create_directories(live);
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    fs::create_directories(stage);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(set)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), set).string();
      const std::string flat = std::to_string(names.size());
      fs::copy_file(e.path(), stage + "/" + flat, fs::copy_options::overwrite_existing);
      const int fd = ::open((stage + "/" + flat).c_str(), O_RDONLY);
      ::fsync(fd);
      ::close(fd);
      names.push_back(flat);
    }
    for (const std::string& n : names) fs::rename(stage + "/" + n, live + "/" + n);
    const int dfd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dfd);
    ::close(dfd);
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    fs::remove_all(stage);
  }
  fs::remove_all(live);
  return best;
}

struct Sets {
  TempRoot tmp;
  std::string a, b, root;
  double floor = 0;
  Sets(int rules, int scripts) {
    a = tmp.path + "/a";
    b = tmp.path + "/b";
    root = tmp.path + "/root";
    write_set(a, rules, scripts, 0);
    write_set(b, rules, scripts, 1);
    fs::create_directories(root);
    floor = floor_ms(a, tmp.path);
  }
};

void BM_Install(benchmark::State& state) {
  Sets sets(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  double total = 0, stage = 0, check = 0, hold = 0;
  int n = 0;
  for (auto _ : state) {
    velk::install::Report report;
    std::string error;
    velk::install::Options o{.root = sets.root, .report = &report};
    if (velk::install::install_compiled(n % 2 == 0 ? sets.a : sets.b, o, &error) != 0) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(report.total_ms / 1000);
    total += report.total_ms;
    stage += report.stage_ms;
    check += report.check_ms;
    hold += report.lock_hold_ms;
    ++n;
  }
  if (n == 0) return;
  state.counters["floor_ms"] = sets.floor;
  state.counters["x_floor"] = total / n / sets.floor;
  state.counters["stage_ms"] = stage / n;
  state.counters["check_ms"] = check / n;
  state.counters["hold_ms"] = hold / n;
}

// A worker reloading in a tight loop until killed.
[[noreturn]] void worker(const std::string& root, bool restore) {
  if (restore) {
    for (const uintptr_t at : {uintptr_t{0x3e0000000000}, uintptr_t{0x3f0000000000}})
      ::mmap(reinterpret_cast<void*>(at), size_t{1} << 30, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  }
  velk_set_opts_dir(root.c_str());
  for (;;) {
    velk_make_global_copy(nullptr);
    velk_free_global_copy();
  }
}

void BM_LockWait(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const bool restore = state.range(1) != 0;
  Sets sets(10, 5);
  std::string error;
  if (velk::install::install_compiled(sets.a, {.root = sets.root}, &error) != 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::fflush(nullptr);
  std::vector<pid_t> pids;
  for (int i = 0; i < workers; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) worker(sets.root, restore);
    if (pid > 0) pids.push_back(pid);
  }
  ::usleep(200000);
  double wait = 0, wait_max = 0, hold = 0;
  int n = 0;
  for (auto _ : state) {
    velk::install::Report report;
    velk::install::Options o{.root = sets.root, .report = &report};
    if (velk::install::install_compiled(n % 2 == 0 ? sets.b : sets.a, o, &error) != 0) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(report.total_ms / 1000);
    wait += report.lock_wait_ms;
    wait_max = std::max(wait_max, report.lock_wait_ms);
    hold += report.lock_hold_ms;
    ++n;
  }
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  if (n == 0) return;
  state.counters["wait_ms"] = wait / n;
  state.counters["wait_max_ms"] = wait_max;
  state.counters["hold_ms"] = hold / n;
}

}  // namespace

BENCHMARK(BM_Install)->Args({10, 5})->Args({1000, 100})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_LockWait)
    ->ArgsProduct({{8, 32}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_MAIN();
