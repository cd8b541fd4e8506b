// Shared helpers of the storage tests: owned regions, pointer formatting as
// the allocator prints it, a reference encoder of region dump files written
// independently of the production writer, and a sample twin region with a
// temporary directory beside it for the dump tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "include/brp_storage.h"
#include "rulewriter/twin_region.h"
#include "tests/support/temp_dir.h"
#include "util/bytes.h"

namespace storage_test {

// A zero-filled buffer used as a region; initialised for algorithm 0 unless
// asked otherwise.
class Region {
 public:
  explicit Region(uint64_t size, bool init = true) : buf_(size, 0) {
    if (init) {
      EXPECT_EQ(brp_malloc_init2(get(), size), 0);
    }
  }
  void* get() { return buf_.data(); }
  uint8_t* bytes() { return buf_.data(); }
  uint64_t size() const { return buf_.size(); }
  uint64_t off(const void* p) { return static_cast<const uint8_t*>(p) - buf_.data(); }
  const brp_region_header* header() { return reinterpret_cast<const brp_region_header*>(buf_.data()); }
  // Picture of the block statuses ("UFU").
  std::string picture() {
    char out[256];
    std::memset(out, '#', sizeof out);
    brp_return_allocation_picture(get(), out, sizeof out);
    return out;
  }

 private:
  std::vector<uint8_t> buf_;
};

inline std::string fmt_ptr(const char* format, const void* p) {
  char out[128];
  std::snprintf(out, sizeof out, format, p);
  return out;
}

using velk_test::TempDir;

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void put_le(std::vector<uint8_t>& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint64_t get_le(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The dump checksum in its table form.
inline uint32_t reference_crc(const uint8_t* p, size_t n) {
  static uint32_t table[256];
  static bool made = false;
  if (!made) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      table[i] = r;
    }
    made = true;
  }
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ table[(crc >> 24) ^ p[i]];
  return crc;
}

inline std::vector<uint8_t> reference_scramble(const std::vector<uint8_t>& plain, uint8_t key) {
  std::vector<uint8_t> c(plain.size());
  for (size_t i = 0; i < plain.size(); ++i)
    c[i] = i < 2 ? plain[i] ^ key : plain[i] ^ c[i - 1] ^ c[i - 2] ^ key;
  return c;
}

struct Reloc {
  uint64_t word, target;
};

// A region dump file of `plain` with the given records, as the format
// defines it; `checksum` overrides the computed checksum when non-zero.
inline std::vector<uint8_t> encode_dump(const std::vector<uint8_t>& plain, const std::vector<Reloc>& relocs,
                                        uint8_t key, uint32_t checksum = 0) {
  std::vector<uint8_t> out;
  out.push_back(28);
  put_le(out, plain.size(), 8);
  put_le(out, checksum ? checksum : reference_crc(plain.data(), plain.size()), 4);
  put_le(out, relocs.size(), 8);
  for (const Reloc& r : relocs) {
    put_le(out, r.word, 8);
    put_le(out, r.target, 8);
  }
  const std::vector<uint8_t> c = reference_scramble(plain, key);
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

// Places of interest in the round-trip region, as offsets.
struct Layout {
  uint64_t record, text, tail_word, last_word;
};

// Builds a sample region: strings, a pointer table with a null slot, pointer
// words at odd offsets, one near the end that is still listed (tail_word) and
// one in the region's last eight bytes, which the format cannot list.
inline Layout build_sample(void* region, uint64_t size) {
  EXPECT_EQ(brp_make_pointers_table(region, 3), 0);
  char* text = brp_strdup(region, "alpha");
  brp_strdup(region, "beta");
  auto* record = static_cast<uint8_t*>(brp_calloc(region, 1, 17));
  velk::store_le<uint64_t>(record + 1, reinterpret_cast<uintptr_t>(text));
  velk::store_le<uint64_t>(record + 9, reinterpret_cast<uintptr_t>(record));
  brp_set_pointer_to_number(region, 0, record);
  brp_set_pointer_to_number(region, 1, text);
  // Slot 2 stays null. The rest of the region becomes one block that ends
  // at the region's end.
  auto* h = static_cast<brp_region_header*>(region);
  auto* cursor = reinterpret_cast<brp_block_header*>(static_cast<uintptr_t>(h->next_elem));
  auto* rest = static_cast<uint8_t*>(brp_malloc(region, cursor->size));
  EXPECT_NE(rest, nullptr);
  auto* base = static_cast<uint8_t*>(region);
  EXPECT_EQ(rest + cursor->size, base + size);
  velk::store_le<uint64_t>(base + size - 17, reinterpret_cast<uintptr_t>(text + 2));
  velk::store_le<uint64_t>(base + size - 8, reinterpret_cast<uintptr_t>(record));
  return {static_cast<uint64_t>(record - base), static_cast<uint64_t>(reinterpret_cast<uint8_t*>(text) - base),
          size - 17, size - 8};
}

// The sample region of build_sample in a twin region, with a temporary
// directory for the files made from it.
class SampleTwin : public ::testing::Test {
 protected:
  static constexpr uint64_t kSize = 4000;
  TempDir dir;
  velk::rw::TwinRegion twin{kSize};
  Layout layout{};

  void SetUp() override {
    twin.build([&](void* r) { layout = build_sample(r, kSize); });
  }
};

// Runs fn in a forked child and returns its exit status (or -1 when it did
// not exit normally). The child never returns into the test framework.
inline int run_in_child(const std::function<int()>& fn) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int rc = fn();
    std::fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace storage_test
