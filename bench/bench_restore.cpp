// Restoring a region: brp_restore_dump and brp_restore_mmap_dump against the
// ceiling of reading the same file.
//
// The region is 64 MiB of 64-byte blocks (11-byte header, 53 data bytes),
// each holding one pointer to the previous block at a varying offset and
// pseudo-random filler: one pointer word per 64 bytes, a million relocation
// records (16 MiB), as dense as a compiled rule database.
//
// Ceilings, both from the page cache into a fresh calloc'd buffer of the
// region's size:
//   ReadCeiling/file   open + read of every byte of the file once (records
//                      through a 64 KiB buffer, data into the region buffer);
//   ReadCeiling/data   open + read of the data section alone.
// The restore includes the checksum, the descramble and the relocation. The
// mapped load is one open, one 32-byte read and one mapping, whatever the
// size. After the runs the program prints the restore / ceiling ratios.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "include/brp_storage.h"
#include "rulewriter/twin_region.h"
#include "shared-storage/dumper/dump.h"
#include "util/bytes.h"

namespace {

constexpr uint64_t kRegionSize = uint64_t{64} << 20;
constexpr uint64_t kBlockData = 53;

struct Files {
  std::string dir, rules, mapped;
  uint64_t relocations = 0;
  bool ok = false;
};

void build_region(void* region) {
  if (brp_make_pointers_table(region, 1) != 0) return;
  uint8_t* prev = nullptr;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t i = 0;; ++i) {
    auto* b = static_cast<uint8_t*>(brp_malloc(region, kBlockData));
    if (b == nullptr) break;
    for (uint64_t k = 0; k < kBlockData; k += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(b + k, &x, kBlockData - k < 8 ? kBlockData - k : 8);
    }
    velk::store_le<uint64_t>(b + (i * 5) % (kBlockData - 8), reinterpret_cast<uintptr_t>(prev));
    prev = b;
  }
  brp_set_pointer_to_number(region, 0, prev);
}

Files& files() {
  static Files f = [] {
    Files r;
    char tmpl[] = "/tmp/velk-bench-restore-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return r;
    r.dir = tmpl;
    r.rules = r.dir + "/bench.rules";
    r.mapped = r.dir + "/bench.rulesdump";
    {
      velk::rw::TwinRegion twin(kRegionSize);
      twin.build(build_region);
      if (twin.dump(r.rules) != 0) return r;
    }  // both copies freed before the mapped dump picks its address
    if (brp_create_mmap_dump(r.rules.c_str(), r.mapped.c_str()) != 0) return r;
    struct stat st;
    if (stat(r.rules.c_str(), &st) != 0) return r;
    r.relocations = (static_cast<uint64_t>(st.st_size) - 21 - kRegionSize) / 16;
    r.ok = true;
    return r;
  }();
  return f;
}

void BM_RestoreMmapDump(benchmark::State& state) {
  const Files& f = files();
  if (!f.ok) return state.SkipWithError("fixture files could not be built");
  for (auto _ : state) {
    void (*release)(void*) = nullptr;
    void* r = brp_restore_mmap_dump(f.mapped.c_str(), &release);
    if (r == nullptr) return state.SkipWithError("mapped dump did not load at its address");
    benchmark::DoNotOptimize(r);
    release(r);
  }
}

void BM_RestoreDump(benchmark::State& state) {
  const Files& f = files();
  if (!f.ok) return state.SkipWithError("fixture files could not be built");
  for (auto _ : state) {
    void* r = brp_restore_dump(f.rules.c_str(), BRP_SCRAMBLE_KEY);
    if (r == nullptr) return state.SkipWithError("restore failed");
    benchmark::DoNotOptimize(r);
    std::free(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRegionSize));
  state.counters["relocations"] = static_cast<double>(f.relocations);
}

size_t read_all(int fd, uint8_t* buf, size_t n, off_t at) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = pread(fd, buf + done, n - done, at + static_cast<off_t>(done));
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

void BM_ReadCeiling(benchmark::State& state) {
  const Files& f = files();
  if (!f.ok) return state.SkipWithError("fixture files could not be built");
  const bool whole_file = state.range(0) != 0;
  static uint8_t records[64 * 1024];
  const uint64_t records_bytes = 21 + 16 * f.relocations;
  for (auto _ : state) {
    const int fd = open(f.rules.c_str(), O_RDONLY | O_CLOEXEC);
    auto* buf = static_cast<uint8_t*>(std::calloc(kRegionSize, 1));
    if (whole_file) {
      for (uint64_t at = 0; at < records_bytes; at += sizeof records)
        read_all(fd, records, records_bytes - at < sizeof records ? records_bytes - at : sizeof records,
                 static_cast<off_t>(at));
    }
    if (read_all(fd, buf, kRegionSize, static_cast<off_t>(records_bytes)) != kRegionSize)
      state.SkipWithError("short read");
    benchmark::DoNotOptimize(buf);
    std::free(buf);
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRegionSize));
  state.SetLabel(whole_file ? "file" : "data");
}

// The restore's two passes over each block, on a block that stays in cache.
constexpr size_t kCacheBlock = 256 * 1024;

void BM_ChecksumBlock(benchmark::State& state) {
  static uint8_t block[kCacheBlock];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>(i * 131);
  const bool fast = state.range(0) != 0;
  for (auto _ : state) {
    uint32_t crc = fast ? velk::dump::checksum(0, block, sizeof block) : velk::dump::checksum_bytewise(0, block, sizeof block);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sizeof block));
  state.SetLabel(fast ? "fast" : "table");
}

void BM_DescrambleBlock(benchmark::State& state) {
  static uint8_t block[kCacheBlock];
  for (auto _ : state) {
    velk::dump::descramble(block, sizeof block, 1000, 0x5A, 1, 2);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sizeof block));
}

BENCHMARK(BM_ChecksumBlock)->Arg(0)->Arg(1);
BENCHMARK(BM_DescrambleBlock);

// The mapped load runs first, before the other runs' 64 MiB buffers could
// take the address the mapped dump was built for.
BENCHMARK(BM_RestoreMmapDump)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadCeiling)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestoreDump)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's mean real time per iteration, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // With repetitions the median is kept, otherwise the single run.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration && !seconds_.count(r.run_name.str())) {
        seconds_[r.run_name.str()] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        seconds_[r.run_name.str()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double get(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double restore = reporter.get("BM_RestoreDump/real_time");
  const double file = reporter.get("BM_ReadCeiling/1/real_time");
  const double data = reporter.get("BM_ReadCeiling/0/real_time");
  if (restore > 0 && file > 0) std::printf("restore / read of the whole file: %.2fx\n", restore / file);
  if (restore > 0 && data > 0) std::printf("restore / read of the data section: %.2fx\n", restore / data);
  if (!files().dir.empty()) std::filesystem::remove_all(files().dir);
  benchmark::Shutdown();
  return 0;
}
