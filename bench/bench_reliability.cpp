// The cost of the load-time checks that keep a damaged file from reaching
// the checks, each as a ratio against its floor measured in the same run.
//
//   walk     restoring a ".rules" of N rules (velk_open_dump_region: read,
//            descramble, checksum, relocate) against the same restore
//            followed by the byte-order pass and the region check
//            (velk_accept_restored_rules), N = 10, 100, 1000, 10000 rules
//            with every kind of field the walk follows; the restore with the
//            byte-order pass alone is shown beside it, so that the walk's
//            own share is the difference
//   flat     velk_pd_database_init of a flat file of 1, 16 and 64 MiB (map,
//            header, every offset, list and record, index, scratch) against
//            the floor of opening and mapping the file and reading every
//            page of it once (every word), from the page cache
//
//   bench_reliability [SECONDS_PER_ROUND [walk|flat]]
//
// Prints one line per case: the floor, the measured time and their ratio
// (best of the rounds, floor and measured run in alternation).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "flatdb/flatdb.h"
#include "include/brp_storage.h"
#include "include/velk_engine.h"
#include "ruledb/loader.h"
#include "shared-storage/dumper/region_file.h"
#include "ruledb/region_check.h"
#include "rulewriter/flat_writer.h"
#include "rulewriter/rule_db_writer.h"

namespace {

namespace fs = std::filesystem;

velk::rw::RuleDb walk_db(int rules) {
  using velk::rw::Matcher;
  velk::rw::RuleDb db;
  db.functions = {{"system", "s04"}, {"eval", "e00"}, {"include", "i00"}};
  db.letters = {{"s", "system"}, {"e", "eval"}, {"i", "include"}};
  db.targets = {"/etc/passwd", ".htaccess"};
  db.fp_set = {.chains = {{.name = "admin.php", .entries = {"^s\\|"}}}};
  std::vector<uint64_t> refs;
  for (int i = 0; i < rules; ++i) {
    const std::string n = std::to_string(i);
    db.rules.push_back({.id = static_cast<uint64_t>(1000 + i),
                        .name = "rule " + n,
                        .flow_pattern = "^" + std::string(1, static_cast<char>('a' + i % 26)) + "\\|(?:[a-z]\\|){0,3}" + n,
                        .param_matcher = Matcher::regex("x" + n),
                        .param0_matcher = Matcher::prefix("/p" + n),
                        .script_kind = 1,
                        .script_text = ".php",
                        .func_names = std::vector<std::string>{"system", "eval"},
                        .targets = {"t" + n}});
    refs.push_back(static_cast<uint64_t>(1000 + i));
  }
  db.groups = {{.id = 1, .name = "all", .always = 1, .refs = refs}};
  return db;
}

// A flat file of about `bytes`: many functions, each with clear and rule
// records over four state words, one small Hyperscan database.
velk::rw::FlatFile flat_of(uint64_t bytes) {
  velk::rw::FlatFile f;
  f.state_words = 4;
  f.confirms = {{200, "^s\\|"}};
  f.databases = {{{"^s\\|", f.confirmed_id(0)}, {"e\\|", 20}}};
  f.groups = {{1, 1}};
  // One rule record: 48 + 32 bytes and its list word; one clear: 8 + 32.
  const uint64_t per_function = 64 * (88 + 40 + 16) + 128;
  const uint64_t functions = bytes / per_function + 1;
  for (uint64_t i = 0; i < functions; ++i) {
    velk::rw::FlatFunction fn;
    fn.name = "f" + std::to_string(i);
    fn.letter = static_cast<int8_t>('a' + i % 26);
    fn.flags = 0x4;
    fn.flow_db = 0;
    for (uint32_t k = 0; k < 64; ++k) {
      fn.clears.push_back({static_cast<int32_t>(64 + k), {k}});
      fn.rules.push_back({static_cast<int32_t>(i * 64 + k), 0, 0, 0, std::nullopt, {k, 100 + k % 50}});
    }
    f.functions.push_back(std::move(fn));
  }
  return f;
}

// Open, map and read every page of the file once, every word of it: the
// least a load that checks the whole file can cost.
void touch_every_page(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  ::fstat(fd, &st);
  const size_t len = static_cast<size_t>(st.st_size);
  void* m = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
  const auto* p = static_cast<const unsigned char*>(m);
  uint64_t sum = 0;
  for (size_t at = 0; at + 8 <= len; at += 8) {
    uint64_t w;
    std::memcpy(&w, p + at, 8);
    sum ^= w;
  }
  volatile uint64_t keep = sum;
  (void)keep;
  ::munmap(m, len);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.05;
  const std::string only = argc > 2 ? argv[2] : "";
  const fs::path dir = fs::temp_directory_path() / ("velk-bench-rel-" + std::to_string(getpid()));
  fs::create_directories(dir);

  std::printf("%-22s %14s %14s %8s\n", "case", "floor (us)", "measured (us)", "ratio");
  for (int rules : {10, 100, 1000, 10000}) {
    if (only == "flat") break;
    const std::string path = (dir / ("walk" + std::to_string(rules) + ".rules")).string();
    walk_db(rules).write_dump(path);
    auto restore = [&] { std::free(velk_open_dump_region(path.c_str())); };
    auto restore_walk = [&] {
      void* r = velk_open_dump_region(path.c_str());
      if (r == nullptr || !velk_accept_restored_rules(r)) std::abort();
      std::free(r);
    };
    auto restore_pass = [&] {
      void* r = velk_open_dump_region(path.c_str());
      if (r == nullptr) std::abort();
      velk_patterns_to_host_order(static_cast<velk_global_data*>(brp_get_pointer_with_number(r, 0)), r);
      std::free(r);
    };
    const double ratio = velk_bench::best_ratio(restore_walk, restore, 10, seconds);
    const double pass = velk_bench::best_ratio(restore_pass, restore, 10, seconds);
    const double floor = velk_bench::mean_ns(restore, seconds) / 1000;
    std::printf("walk %6d rules      %14.1f %14.1f %8.2f  (restore + pass alone: %.2f)\n", rules, floor,
                floor * ratio, ratio, pass);
  }

  const std::string missing = (dir / "missing").string();
  for (uint64_t mib : {1, 16, 64}) {
    if (only == "walk") break;
    const std::string path = (dir / ("flat" + std::to_string(mib) + ".rules.v2")).string();
    velk::rw::write_flat_file(path, flat_of(mib << 20));
    velk_pd_set_v2_database_paths(path.c_str(), missing.c_str());
    if (velk_pd_database_init() != 1) std::abort();
    auto load = [&] {
      if (velk_pd_database_init() != 1) std::abort();
    };
    auto floor_fn = [&] { touch_every_page(path.c_str()); };
    const double ratio = velk_bench::best_ratio(load, floor_fn, 10, seconds);
    const double floor = velk_bench::mean_ns(floor_fn, seconds) / 1000;
    std::printf("flat load %3llu MiB (%5.1f) %9.1f %14.1f %8.2f\n", static_cast<unsigned long long>(mib),
                static_cast<double>(fs::file_size(path)) / (1 << 20), floor, floor * ratio, ratio);
    velk_pd_database_deinit();
  }
  fs::remove_all(dir);
  return 0;
}
