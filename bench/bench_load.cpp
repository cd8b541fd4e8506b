// Loading a 64 MiB rule database: velk_make_global_copy (and the unload
// that precedes the next load) in mapped form (".rulesdump" used in place)
// versus restored form (".rules" read, descrambled, checksummed and
// relocated under the lock), against a plain read of the ".rules" file as
// the ceiling of any load that copies the file.
//
// Goal: the mapped load stays under 100 us. Each load's counter "x_read"
// is its time as a multiple of the plain read.
//
// The database: one always group over N flow rules, each with its own
// name and studied expression, and a rules white-list of 100 scripts; N is
// chosen so that the region is about 64 MiB. Files live in a temporary
// options directory that is removed at exit.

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
#include <string>
#include <vector>

#include "include/brp_storage.h"
#include "include/velk/loader.h"
#include "ruledb/loader.h"
#include "ruledb/ruledb.h"
#include "rulewriter/rule_db_writer.h"
#include "rulewriter/whitelist_writer.h"
#include "util/opts.h"

namespace {

constexpr uint64_t kTargetBytes = uint64_t{64} << 20;
// Bytes one rule takes in the region (record, name, expression, study
// data, group reference and block headers), measured on the writer's output.
constexpr uint64_t kBytesPerRule = 1175;

struct Fixture {
  std::string mapped_dir;    // .rules + .rulesdump
  std::string restored_dir;  // .rules only
  uint64_t rules_file_size = 0;
  double read_ns = 0;        // best plain read of the .rules file

  Fixture() {
    char tmpl[] = "/tmp/velk-bench-load-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root_ = tmpl;
    mapped_dir = root_ + "/mapped/";
    restored_dir = root_ + "/restored/";
    std::filesystem::create_directories(mapped_dir);
    std::filesystem::create_directories(restored_dir);

    velk::rw::RuleDb db;
    db.functions = {{"eval", "e00"}, {"system", "s04"}};
    const uint64_t n = kTargetBytes / kBytesPerRule;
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

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Times each load by hand (the unload between loads is not timed).
void load_loop(benchmark::State& state, const std::string& dir, bool expect_mapped) {
  Fixture& f = fixture();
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
  std::memcpy(velk_opts_dir, saved, sizeof saved);
  state.counters["file_MiB"] = static_cast<double>(f.rules_file_size) / (1 << 20);
  state.counters["region_MiB"] = static_cast<double>(region_bytes) / (1 << 20);
  state.counters["read_us"] = f.read_ns / 1000;
  if (state.iterations() > 0)
    state.counters["x_read"] = total_ns / static_cast<double>(state.iterations()) / f.read_ns;
}

void BM_LoadMapped(benchmark::State& state) { load_loop(state, fixture().mapped_dir, true); }
void BM_LoadRestored(benchmark::State& state) { load_loop(state, fixture().restored_dir, false); }

// The floor of any mapped load: mapping the ".rulesdump" and releasing it,
// touching nothing.
void BM_MapOnly(benchmark::State& state) {
  const std::string path = fixture().mapped_dir + ".rulesdump";
  for (auto _ : state) {
    void (*release)(void*) = nullptr;
    void* region = brp_restore_mmap_dump(path.c_str(), &release);
    if (region == nullptr) {
      state.SkipWithError("the mapped dump did not map");
      break;
    }
    release(region);
  }
}

// Unload alone, for the mapped form (munmap of the whole mapping).
void BM_UnloadMapped(benchmark::State& state) {
  char saved[VELK_PATH_MAX];
  std::memcpy(saved, velk_opts_dir, sizeof saved);
  velk_set_opts_dir(fixture().mapped_dir.c_str());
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

BENCHMARK(BM_LoadMapped)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadRestored)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnloadMapped)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
