// Loading a rule database of 1, 16 and 64 MiB (the argument, in MiB):
// velk_make_global_copy (and the unload that precedes the next load) in
// mapped form (".rulesdump" used in place) versus restored form (".rules"
// read, descrambled, checksummed and relocated under the lock).
//
//   BM_LoadMapped/N/W  the mapped load; counter x_map is its time over
//                      BM_MapOnly of the same file, best rounds measured in
//                      alternation in the same run (goal: below 3 at every
//                      size: nothing at load grows with the database). W 1:
//                      the options directory also holds a rules white-list
//                      of 100 scripts, which every load reads and sorts
//                      into the root's map; W 0: none, the database alone
//   BM_MapOnly/N       its floor: mapping the ".rulesdump" and releasing it,
//                      touching nothing
//   BM_LoadRestored/N  the restored load; x_read is its time over a plain
//                      read of the ".rules" file (the floor of any load
//                      that copies the file)
//   BM_UnloadMapped/N  the unload alone (munmap of the mapping)
//
// The database: one always group over flow rules, each with its own name
// and studied expression, and a rules white-list of 100 scripts; the rule
// count is chosen so that the region has about N MiB. Files live in a
// temporary options directory that is removed at exit.
//
// Run from a Release build without sanitizers:
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/release --target bench_load
//   taskset -c 2 build/release/bench_load

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "include/brp_storage.h"
#include "include/velk/loader.h"
#include "ruledb/loader.h"
#include "ruledb/ruledb.h"
#include "rulewriter/rule_db_writer.h"
#include "rulewriter/whitelist_writer.h"
#include "util/opts.h"

namespace {

// Bytes one rule takes in the region (record, name, expression, study
// data, group reference and block headers), measured on the writer's output.
constexpr uint64_t kBytesPerRule = 1175;

struct Fixture {
  std::string mapped_dir;    // .rules + .rulesdump
  std::string bare_dir;      // the same files (linked), no white-list
  std::string restored_dir;  // .rules only
  uint64_t rules_file_size = 0;
  double read_ns = 0;        // best plain read of the .rules file

  explicit Fixture(uint64_t mib) {
    char tmpl[] = "/tmp/velk-bench-load-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root_ = tmpl;
    mapped_dir = root_ + "/mapped/";
    restored_dir = root_ + "/restored/";
    bare_dir = root_ + "/bare/";
    std::filesystem::create_directories(mapped_dir);
    std::filesystem::create_directories(restored_dir);
    std::filesystem::create_directories(bare_dir);

    velk::rw::RuleDb db;
    db.functions = {{"eval", "e00"}, {"system", "s04"}};
    const uint64_t n = (mib << 20) / kBytesPerRule;
    velk::rw::Group g{.id = 1, .name = "all", .always = 1};
    db.rules.reserve(n);
    g.refs.reserve(n);
    for (uint64_t i = 1; i <= n; ++i) {
      const std::string id = std::to_string(i);
      db.rules.push_back({.id = i, .name = "rule " + id, .flow_pattern = "^e\\|(?:[a-z]\\|){0,8}s" + id + "\\|"});
      g.refs.push_back(i);
    }
    db.groups = {g};
    db.write(mapped_dir + ".rules");
    std::filesystem::copy_file(mapped_dir + ".rules", restored_dir + ".rules");
    for (const char* name : {".rules", ".rulesdump"})
      std::filesystem::create_hard_link(mapped_dir + name, bare_dir + name);
    velk::rw::write_bytes_file(bare_dir + ".velk-lock", "");

    std::vector<velk::rw::WlRecord> wl;
    for (int i = 0; i < 100; ++i) wl.push_back({"/var/www/app/script" + std::to_string(i) + ".php", {1, 2, 3}});
    const std::string wl_bytes = velk::rw::whitelist_v4_bytes(wl);
    for (const std::string& d : {mapped_dir, restored_dir}) {
      velk::rw::write_bytes_file(d + "rules_whitelist", wl_bytes);
      velk::rw::write_bytes_file(d + ".velk-lock", "");
    }

    struct stat st {};
    stat((mapped_dir + ".rules").c_str(), &st);
    rules_file_size = static_cast<uint64_t>(st.st_size);
    read_ns = best_read_ns(mapped_dir + ".rules");
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The plain read of the whole file into one buffer, best of 20.
  double best_read_ns(const std::string& path) const {
    std::vector<char> buf(rules_file_size);
    double best = 1e30;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const int fd = open(path.c_str(), O_RDONLY);
      size_t done = 0;
      while (done < buf.size()) {
        const ssize_t r = read(fd, buf.data() + done, buf.size() - done);
        if (r <= 0) break;
        done += static_cast<size_t>(r);
      }
      close(fd);
      const auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(buf.data());
      best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    return best;
  }

 private:
  std::string root_;
};

// One fixture per size, written on first use.
Fixture& fixture(int64_t mib) {
  static std::map<int64_t, std::unique_ptr<Fixture>> made;
  auto& f = made[mib];
  if (!f) f = std::make_unique<Fixture>(static_cast<uint64_t>(mib));
  return *f;
}

// Maps the ".rulesdump" and releases it; false when it does not map.
bool map_only(const std::string& path) {
  void (*release)(void*) = nullptr;
  void* region = brp_restore_mmap_dump(path.c_str(), &release);
  if (region == nullptr) return false;
  release(region);
  return true;
}

// Times each load by hand (the unload between loads is not timed).
void load_loop(benchmark::State& state, bool mapped) {
  Fixture& f = fixture(state.range(0));
  const bool whitelist = !mapped || state.range(1) != 0;
  const std::string& dir = !mapped ? f.restored_dir : whitelist ? f.mapped_dir : f.bare_dir;
  const bool expect_mapped = mapped;
  char saved[VELK_PATH_MAX];
  std::memcpy(saved, velk_opts_dir, sizeof saved);
  velk_set_opts_dir(dir.c_str());
  double total_ns = 0;
  uint64_t region_bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t rc = velk_make_global_copy(nullptr);
    const auto t1 = std::chrono::steady_clock::now();
    if (rc != VELK_LOAD_OK || (velk_region_free == &mmapdumpfile_free) != expect_mapped) {
      state.SkipWithError("the database did not load in the expected form");
      break;
    }
    benchmark::DoNotOptimize(velk_get_global_data());
    region_bytes = brp_get_region_size(velk_rule_region);
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    total_ns += ns;
    state.SetIterationTime(ns * 1e-9);
    velk_free_global_copy();
  }
  velk_free_global_copy();
  if (mapped && state.iterations() > 0) {
    // Load (with its unload) against map-and-release, in alternation.
    const std::string path = f.mapped_dir + ".rulesdump";
    auto load = [] {
      velk_make_global_copy(nullptr);
      velk_free_global_copy();
    };
    state.counters["x_map"] = velk_bench::best_ratio(load, [&] { map_only(path); }, 20, 0.005);
  }
  std::memcpy(velk_opts_dir, saved, sizeof saved);
  state.counters["file_MiB"] = static_cast<double>(f.rules_file_size) / (1 << 20);
  state.counters["region_MiB"] = static_cast<double>(region_bytes) / (1 << 20);
  state.counters["read_us"] = f.read_ns / 1000;
  if (state.iterations() > 0)
    state.counters["x_read"] = total_ns / static_cast<double>(state.iterations()) / f.read_ns;
}

void BM_LoadMapped(benchmark::State& state) { load_loop(state, true); }
void BM_LoadRestored(benchmark::State& state) { load_loop(state, false); }

// The floor of any mapped load: mapping the ".rulesdump" and releasing it,
// touching nothing.
void BM_MapOnly(benchmark::State& state) {
  const std::string path = fixture(state.range(0)).mapped_dir + ".rulesdump";
  for (auto _ : state) {
    if (!map_only(path)) {
      state.SkipWithError("the mapped dump did not map");
      break;
    }
  }
}

// Unload alone, for the mapped form (munmap of the whole mapping).
void BM_UnloadMapped(benchmark::State& state) {
  char saved[VELK_PATH_MAX];
  std::memcpy(saved, velk_opts_dir, sizeof saved);
  velk_set_opts_dir(fixture(state.range(0)).mapped_dir.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    if (velk_make_global_copy(nullptr) != VELK_LOAD_OK) {
      state.SkipWithError("load failed");
      break;
    }
    state.ResumeTiming();
    velk_free_global_copy();
  }
  std::memcpy(velk_opts_dir, saved, sizeof saved);
}

BENCHMARK(BM_LoadMapped)
    ->ArgsProduct({{1, 16, 64}, {0, 1}})
    ->ArgNames({"MiB", "whitelist"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MapOnly)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadRestored)->Arg(1)->Arg(16)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnloadMapped)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
