// Mapped dump file: building from a region dump, loading at the recorded
// address in another process, falling back when that address is taken, and
// the loader's answers to damaged headers.

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "rulewriter/twin_region.h"
#include "shared-storage/dumper/dump.h"
#include "shared-storage/region.h"
#include "tests/storage/support.h"

using namespace storage_test;
using velk::rw::TwinRegion;

namespace {

using Release = void (*)(void*);

// A recognisable non-null value for the release pointer. If it is still there after a failed load,
// the loader did not write to the caller's variable.
void sentinel_release(void*) {}

// True when some mapping of this process is backed by the file.
bool file_is_mapped(const std::string& path) {
  // The kernel lists resolved paths, so symbolic links in the temporary directory must be resolved
  // first. canonical throws if the path does not exist.
  const std::string real = std::filesystem::canonical(path).string();
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The path is the last field of a maps line, so a suffix comparison is enough. The length test
    // comes first because the subtraction would wrap on shorter lines.
    if (line.size() >= real.size() && line.compare(line.size() - real.size(), real.size(), real) == 0) return true;
  }
  return false;
}

// True when no page of [addr, addr + len) is mapped.
bool range_is_free(uint64_t addr, uint64_t len) {
  const long page = sysconf(_SC_PAGESIZE);
  // mincore needs a page-aligned address, so the start is rounded down: with 4096-byte pages,
  // 0x12345 becomes 0x12000.
  for (uint64_t p = addr & ~static_cast<uint64_t>(page - 1); p < addr + len; p += static_cast<uint64_t>(page)) {
    unsigned char v;
    // Success means the page is mapped, and ENOMEM means it is not. Any other error counts as not
    // free, so the answer errs on the cautious side.
    if (mincore(reinterpret_cast<void*>(p), static_cast<size_t>(page), &v) == 0 || errno != ENOMEM) return false;
  }
  return true;
}

class MappedDump : public SampleTwin {
 protected:
  // These initialisers can use dir because the base class is constructed first.
  std::string rules = dir / "sample.rules";
  std::string mapped = dir / "sample.rulesdump";

  void SetUp() override {
    SampleTwin::SetUp();
    ASSERT_EQ(twin.dump_with_mapped(rules, mapped), 0);
  }
  // Reads the recorded mapping address, the eight bytes at offset 8. The temporary vector lives
  // until the full expression ends, so the pointer into it stays valid during the call.
  uint64_t mmap_ptr() { return get_le(read_file(mapped).data() + 8, 8); }
};

TEST_F(MappedDump, FileHoldsTheRegionRelocatedForItsAddress) {
  const std::vector<uint8_t> f = read_file(mapped);
  ASSERT_EQ(f.size(), 32 + kSize);
  EXPECT_EQ(get_le(&f[0], 4), 28u);
  // The region starts 32 bytes after the recorded mapping address, behind the header, and its
  // pointers are relocated for that place.
  const uint64_t base = get_le(&f[8], 8) + 32;
  EXPECT_NE(base, 32u);
  EXPECT_EQ(get_le(&f[16], 8), 32u);
  EXPECT_EQ(get_le(&f[24], 8), kSize);
  // Unlike the region dump, the data here is plain and its words already hold absolute addresses.
  // It can be used as mapped, but only at the recorded address.
  const uint8_t* data = &f[32];
  EXPECT_EQ(get_le(data + layout.record + 1, 8), base + layout.text);
  EXPECT_EQ(get_le(data + layout.record + 9, 8), base + layout.record);
  EXPECT_EQ(get_le(data + layout.tail_word, 8), base + layout.text + 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data + layout.text)), "alpha");
}

TEST_F(MappedDump, LoadsInAChildWhereItsAddressIsFreeAndWritesStayPrivate) {
  const std::vector<uint8_t> before = read_file(mapped);
  const uint64_t at = mmap_ptr();
  ASSERT_TRUE(range_is_free(at, 32 + kSize)) << "the builder's address is in use in this process";
  // Every failing step returns its own number, so the value of rc names the step.
  const int rc = run_in_child([&] {
    Release release = sentinel_release;
    auto* r = static_cast<uint8_t*>(brp_restore_mmap_dump(mapped.c_str(), &release));
    if (r == nullptr) return 1;
    // The loader must hand back the region and not the mapping start, and must replace the
    // caller's release function.
    if (reinterpret_cast<uintptr_t>(r) != at + 32 || release != mmapdumpfile_free) return 2;
    if (brp_get_pointer_with_number(r, 0) != r + layout.record) return 3;
    if (std::strcmp(static_cast<const char*>(brp_get_pointer_with_number(r, 1)), "alpha") != 0) return 4;
    if (brp_get_pointer_with_number(r, 2) != nullptr) return 5;
    std::memcpy(r + layout.text, "omega", 5);  // copy-on-write: the file keeps "alpha"
    r[kSize - 1] ^= 0xFF;
    // Compared while the mapping is still in place, so a shared mapping would already show the
    // changed bytes.
    if (read_file(mapped) != before) return 6;
    release(r);
    // Releasing through the region pointer must unmap the header as well, so the whole range is
    // checked from the mapping start.
    if (!range_is_free(at, 32 + kSize)) return 7;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // Checked again after the child has ended, in case unmapping or exit wrote something back.
  EXPECT_EQ(read_file(mapped), before);
}

TEST_F(MappedDump, AddressTakenLoadsAsNullAndTheCallerFallsBack) {
  const uint64_t at = mmap_ptr();
  const int rc = run_in_child([&] {
    // MAP_FIXED_NOREPLACE fails rather than displace an existing mapping. Kernels that do not know
    // the flag treat the address as a hint, which is why the result is compared with the wanted
    // address below.
    void* taken = mmap(reinterpret_cast<void*>(at), 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                       -1, 0);
    if (taken != reinterpret_cast<void*>(at)) return 10;
    Release release = sentinel_release;
    if (brp_restore_mmap_dump(mapped.c_str(), &release) != nullptr) return 1;
    // On failure the release pointer keeps its old value, so a caller must test the returned
    // region before using it.
    if (release != sentinel_release) return 2;
    if (file_is_mapped(mapped)) return 3;
    // The region dump carries relocation records and can be loaded at any address, which makes it
    // the fallback.
    void* r = brp_restore_dump(rules.c_str(), BRP_SCRAMBLE_KEY);
    if (r == nullptr) return 4;
    // Evaluated before free, because the string lies inside the region.
    const bool same = std::strcmp(static_cast<const char*>(brp_get_pointer_with_number(r, 1)), "alpha") == 0;
    free(r);
    munmap(taken, 4096);
    return same ? 0 : 5;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(MappedDump, PaddingIsNeverRead) {
  std::vector<uint8_t> f = read_file(mapped);
  // Bytes 4 to 7 lie between the 4-byte magic and the 8-byte address field.
  std::memset(&f[4], 0xEE, 4);
  write_file(mapped, f);
  const int rc = run_in_child([&] {
    Release release = nullptr;
    uint64_t size = 0;
    void* r = velk::dump::restore_mmap_dump(mapped.c_str(), &release, &size);
    if (r == nullptr) return 1;
    // Must be worked out before release, which unmaps the memory that fits reads.
    const bool fits = size == kSize && velk::region::fits(r, size);
    release(r);
    return fits ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(MappedDump, DamagedHeadersLoadAsNullWithNothingMapped) {
  const std::vector<uint8_t> good = read_file(mapped);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const auto set = [](std::vector<uint8_t>& f, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // Two cases aim at the sum of header and data size. A data size of UINT64_MAX - 16 plus 32 wraps
  // to 15, which would look small enough. A header size of UINT64_MAX - kSize gives a sum of
  // UINT64_MAX, which does not wrap but lies far beyond the end.
  const std::vector<Case> cases = {
      {"empty", [](auto& f) { f.clear(); }},
      {"31 bytes", [](auto& f) { f.resize(31); }},
      {"header only", [](auto& f) { f.resize(32); }},
      {"magic", [](auto& f) { f[0] = 27; }},
      {"magic as a 32-bit value", [](auto& f) { f[1] = 1; }},
      {"mmap_ptr 0", [&](auto& f) { set(f, 8, 0); }},
      {"header size below 32", [&](auto& f) { set(f, 16, 0); }},
      {"data size 0", [&](auto& f) { set(f, 24, 0); }},
      {"sizes overflow", [&](auto& f) { set(f, 24, UINT64_MAX - 16); }},
      {"header size huge", [&](auto& f) { set(f, 16, UINT64_MAX - kSize); }},
      {"data cut by one byte", [](auto& f) { f.pop_back(); }},
      {"data size beyond the file", [&](auto& f) { set(f, 24, kSize + 1); }},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh copy, so the cases do not add up.
    std::vector<uint8_t> f = good;
    c.damage(f);
    write_file(mapped, f);
    Release release = sentinel_release;
    EXPECT_EQ(brp_restore_mmap_dump(mapped.c_str(), &release), nullptr) << c.name;
    EXPECT_EQ(release, sentinel_release) << c.name;
    EXPECT_FALSE(file_is_mapped(mapped)) << c.name;
  }
  Release release = sentinel_release;
  EXPECT_EQ(brp_restore_mmap_dump((dir / "missing").c_str(), &release), nullptr);
  // Releasing null must be harmless.
  mmapdumpfile_free(nullptr);
}

// A failed build must leave nothing the loader accepts, even where a good
// mapped dump stood before.
TEST_F(MappedDump, FailedBuildsLeaveNoLoadableFile) {
  TwinRegion other(kSize);
  other.build([&](void* r) { build_sample(r, kSize); });
  const std::string wrong_key = dir / "wrong-key.rules";
  // A well-formed dump under another key. The builder takes no key argument, so it cannot be told
  // about this one and must fail.
  ASSERT_EQ(brp_dump_area(other.primary(), other.twin(), wrong_key.c_str(), BRP_SCRAMBLE_KEY ^ 0x11), 0);

  std::vector<uint8_t> bad_reloc = read_file(rules);
  const uint64_t n = get_le(&bad_reloc[13], 8);
  ASSERT_GT(n, 0u);
  // Overwrites the target of the last record with kSize, one past the highest valid offset. The
  // assertion above keeps n - 1 from wrapping.
  for (int i = 0; i < 8; ++i) bad_reloc[21 + 16 * (n - 1) + 8 + i] = static_cast<uint8_t>(kSize >> (8 * i));
  const std::string bad_target = dir / "bad-target.rules";
  write_file(bad_target, bad_reloc);

  for (const std::string& src : {wrong_key, bad_target}) {
    // Puts a good mapped dump back before each attempt, so a failed build has something loadable
    // to invalidate.
    ASSERT_EQ(brp_create_mmap_dump(rules.c_str(), mapped.c_str()), 0);
    EXPECT_EQ(brp_create_mmap_dump(src.c_str(), mapped.c_str()), -1) << src;
    Release release = sentinel_release;
    EXPECT_EQ(brp_restore_mmap_dump(mapped.c_str(), &release), nullptr) << src;
    EXPECT_FALSE(file_is_mapped(mapped));
  }
}

TEST_F(MappedDump, BuilderErrors) {
  const std::string missing_src = dir / "missing.rules";
  const std::string dst = dir / "never.rulesdump";
  EXPECT_EQ(brp_create_mmap_dump(missing_src.c_str(), dst.c_str()), -1);
  struct stat st;
  // The source must be opened before the destination is created.
  EXPECT_NE(stat(dst.c_str(), &st), 0) << "destination created for a missing source";

  testing::internal::CaptureStderr();
  EXPECT_EQ(brp_create_mmap_dump(rules.c_str(), (dir / "no/such/dir").c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "open(dumpfile, O_CREAT | O_RDWR, 0644): No such file or directory\n");

  std::vector<uint8_t> cut = read_file(rules);
  // Keeps the 21-byte header and all records, so the failure can come only from the absent data.
  cut.resize(21 + 16 * get_le(&cut[13], 8));  // no data section
  const std::string nodata = dir / "nodata.rules";
  write_file(nodata, cut);
  EXPECT_EQ(brp_create_mmap_dump(nodata.c_str(), dst.c_str()), -1);
}

TEST_F(MappedDump, ReusedDestinationIsResizedAndLoads) {
  // Longer than the new content, so a builder that only overwrote the beginning would leave old
  // bytes at the end and the size check would fail.
  write_file(mapped, std::vector<uint8_t>(100000, 0xCD));
  ASSERT_EQ(brp_create_mmap_dump(rules.c_str(), mapped.c_str()), 0);
  EXPECT_EQ(read_file(mapped).size(), 32 + kSize);
  const uint64_t at = mmap_ptr();
  ASSERT_TRUE(range_is_free(at, 32 + kSize));
  const int rc = run_in_child([&] {
    Release release = nullptr;
    auto* r = static_cast<uint8_t*>(brp_restore_mmap_dump(mapped.c_str(), &release));
    if (r == nullptr) return 1;
    const bool ok = std::strcmp(static_cast<const char*>(brp_get_pointer_with_number(r, 1)), "alpha") == 0;
    release(r);
    return ok ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
