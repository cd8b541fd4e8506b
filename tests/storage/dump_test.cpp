// Region dump file: checksum, scramble, the twin comparison of the writer,
// round trips through the reader and the reader's answers to damaged files.

#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>

#include "rulewriter/twin_region.h"
#include "shared-storage/dumper/dump.h"
#include "shared-storage/region.h"
#include "tests/storage/support.h"
#include "util/bytes.h"

using namespace storage_test;
using velk::rw::TwinRegion;

namespace {

// Draws one 32-bit value per byte and keeps its low eight bits. std::mt19937 yields the same
// sequence for the same seed on every platform, so a failure seen once can be reproduced.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// ---- Checksum and scramble -------------------------------------------------

TEST(DumpChecksum, CheckValue) {
  // Both production forms and the reference must give the same known value here. That is what lets
  // the later tests take reference_crc as their yardstick.
  const auto* s = reinterpret_cast<const uint8_t*>("123456789");
  EXPECT_EQ(reference_crc(s, 9), 0x89A1897Fu);
  EXPECT_EQ(velk::dump::checksum_bytewise(0, s, 9), 0x89A1897Fu);
  EXPECT_EQ(velk::dump::checksum(0, s, 9), 0x89A1897Fu);
  // With no bytes to process, the running value comes back as it went in.
  EXPECT_EQ(velk::dump::checksum(0, s, 0), 0u);
}

TEST(DumpChecksum, FastFormAgreesWithTheTableAtEveryLengthAndSplit) {
  const std::vector<uint8_t> data = random_bytes(5000, 1);
  // The start offsets shift the data pointer against the buffer's alignment. The length bound
  // shrinks with them: start 7 ends at length 693.
  for (size_t start : {0, 1, 3, 7}) {
    for (size_t n = 0; n + start <= 700; ++n)
      ASSERT_EQ(velk::dump::checksum(0, data.data() + start, n), reference_crc(data.data() + start, n))
          << "start " << start << " length " << n;
  }
  const uint32_t whole = reference_crc(data.data(), data.size());
  EXPECT_EQ(velk::dump::checksum(0, data.data(), data.size()), whole);
  // The checksum is resumable: the value for the head goes in as the first argument for the tail.
  // The cuts sit around 64 bytes, and 4999 leaves a tail of a single byte.
  for (size_t cut : {1, 63, 64, 65, 100, 2500, 4999}) {
    const uint32_t head = velk::dump::checksum(0, data.data(), cut);
    EXPECT_EQ(velk::dump::checksum(head, data.data() + cut, data.size() - cut), whole) << "cut " << cut;
  }
}

TEST(DumpScramble, MatchesTheChainedXorInAnyBlocking) {
  const std::vector<uint8_t> plain = random_bytes(3000, 2);
  const uint8_t key = 0xA7;
  const std::vector<uint8_t> expected = reference_scramble(plain, key);
  // The first two stored bytes are XORed with the key only.
  EXPECT_EQ(expected[0], plain[0] ^ key);
  EXPECT_EQ(expected[1], plain[1] ^ key);

  // Block size 1 forces the two-byte chain to reach back over more than one call, while 3000 does
  // everything in one call.
  for (size_t block : {1, 2, 3, 33, 34, 35, 64, 1000, 3000}) {
    std::vector<uint8_t> c(plain.size());
    // The chain state lives outside the inner loop, so each scramble call continues where the last
    // one stopped. It must start at 0 for every block size.
    uint8_t p1 = 0, p2 = 0;
    for (size_t pos = 0; pos < plain.size(); pos += block) {
      // The last block may be short: with blocks of 64, the final call starts at 2944 and gets 56
      // bytes.
      const size_t n = std::min(block, plain.size() - pos);
      velk::dump::scramble(plain.data() + pos, c.data() + pos, n, pos, key, &p1, &p2);
    }
    ASSERT_EQ(c, expected) << "block " << block;

    // Descramble block by block, each block given the two stored bytes before it.
    std::vector<uint8_t> d = expected;
    for (size_t pos = 0; pos < d.size(); pos += block) {
      const size_t n = std::min(block, d.size() - pos);
      // Descrambling works in place, so the bytes before this block in d are already plain. The
      // two chain bytes must therefore come from expected, with 0 standing in where the position
      // has no such predecessor.
      velk::dump::descramble(d.data() + pos, n, pos, key, pos >= 1 ? expected[pos - 1] : 0,
                             pos >= 2 ? expected[pos - 2] : 0);
    }
    ASSERT_EQ(d, plain) << "block " << block;
  }
}

// ---- Writer and round trip -------------------------------------------------

struct ParsedDump {
  uint8_t magic;
  uint64_t size;
  // Taken over the plain region bytes, not over the scrambled ones that are stored.
  uint32_t checksum;
  std::vector<Reloc> relocs;
  // Still scrambled, exactly as stored.
  std::vector<uint8_t> data;
};

// Splits a dump by its fixed layout: magic at 0, region size at 1, checksum at 9, record count at
// 13, 16-byte records from 21, then the data. It does not descramble or judge the content, so
// tests can look at what the writer really stored.
ParsedDump parse_dump(const std::vector<uint8_t>& f) {
  ParsedDump d{};
  EXPECT_GE(f.size(), 21u);
  // EXPECT_GE only records the failure and carries on, so this return is what keeps the reads
  // below inside the buffer.
  if (f.size() < 21) return d;
  d.magic = f[0];
  d.size = get_le(&f[1], 8);
  d.checksum = static_cast<uint32_t>(get_le(&f[9], 4));
  const uint64_t n = get_le(&f[13], 8);
  EXPECT_EQ(f.size(), 21 + 16 * n + d.size);
  // Each record is a word offset followed by a target offset, both eight bytes. Record 1, for
  // example, has its word at 37 and its target at 45.
  for (uint64_t i = 0; i < n; ++i) d.relocs.push_back({get_le(&f[21 + 16 * i], 8), get_le(&f[29 + 16 * i], 8)});
  d.data.assign(f.begin() + static_cast<long>(21 + 16 * n), f.end());
  return d;
}

class DumpRoundTrip : public SampleTwin {
 protected:
  // Typed as bytes so that tests can add region offsets to it directly.
  uint8_t* primary() { return static_cast<uint8_t*>(twin.primary()); }
};

TEST_F(DumpRoundTrip, WriterFindsEveryPointerAndLeavesBothCopiesAlone) {
  // Snapshots taken before the dump, to show that the writer does not relocate or scramble in
  // place.
  const std::vector<uint8_t> before(primary(), primary() + kSize);
  const auto* t = static_cast<uint8_t*>(twin.twin());
  const std::vector<uint8_t> twin_before(t, t + kSize);
  const std::string path = dir / "sample.rules";
  ASSERT_EQ(twin.dump(path), 0);
  EXPECT_EQ(std::vector<uint8_t>(primary(), primary() + kSize), before);
  EXPECT_EQ(std::vector<uint8_t>(t, t + kSize), twin_before);

  const ParsedDump d = parse_dump(read_file(path));
  EXPECT_EQ(d.magic, 28);
  EXPECT_EQ(d.size, kSize);
  // The checksum covers the primary copy with its raw addresses still in it. Relocation happens
  // after the reader has loaded the bytes.
  EXPECT_EQ(d.checksum, reference_crc(before.data(), kSize));
  EXPECT_EQ(d.data, reference_scramble(before, BRP_SCRAMBLE_KEY));

  // The word at offset 24 holds an absolute address, so subtracting the region's base gives the
  // table's offset.
  const uint64_t table = velk::load_le<uint64_t>(primary() + 24) - reinterpret_cast<uintptr_t>(primary());
  // Cursor, table pointer, table slots 0 and 1, the record's two words and
  // the word ending just before the last byte. Not the null slot, not the
  // word in the last eight bytes.
  const std::set<uint64_t> expected = {16, 24, table, table + 8, layout.record + 1, layout.record + 9,
                                       layout.tail_word};
  std::set<uint64_t> words;
  uint64_t last = 0;
  for (size_t i = 0; i < d.relocs.size(); ++i) {
    const Reloc& r = d.relocs[i];
    // The first record has no predecessor to compare with. From then on offsets must strictly
    // rise, which also rules out duplicates that the set below would hide.
    if (i > 0) {
      EXPECT_GT(r.word, last) << "records out of order";
    }
    last = r.word;
    // Strictly less: a word that ends on the region's last byte must not be listed.
    EXPECT_LT(r.word + 8, kSize);
    // Targets are offsets from the primary copy's base, because the stored data is the primary's.
    EXPECT_EQ(r.target, velk::load_le<uint64_t>(primary() + r.word) - reinterpret_cast<uintptr_t>(primary()));
    words.insert(r.word);
  }
  EXPECT_EQ(words, expected);
}

TEST_F(DumpRoundTrip, RestoredRegionIsRelocatedAndUsable) {
  const std::string path = dir / "sample.rules";
  ASSERT_EQ(twin.dump(path), 0);
  // The restored region belongs to the caller and is released with free, hence the deleter.
  std::unique_ptr<uint8_t, decltype(&std::free)> got(static_cast<uint8_t*>(brp_restore_dump(path.c_str(), BRP_SCRAMBLE_KEY)),
                                                     &std::free);
  ASSERT_NE(got, nullptr);
  uint8_t* r = got.get();
  // Turns a layout offset into the address it must have in the restored copy, which lies elsewhere
  // than the writer's region.
  const auto at = [&](uint64_t off) { return reinterpret_cast<uintptr_t>(r + off); };
  EXPECT_TRUE(velk::region::fits(r, kSize));
  uint64_t size = 0;
  // The second entry point also reports the region size through its last argument. It returns a
  // separate allocation, released right after the check.
  void* again = velk::dump::restore_dump(path.c_str(), BRP_SCRAMBLE_KEY, &size);
  EXPECT_EQ(size, kSize);
  free(again);
  EXPECT_EQ(brp_get_region_size(r), kSize);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(brp_get_pointer_with_number(r, 0)), at(layout.record));
  EXPECT_STREQ(static_cast<const char*>(brp_get_pointer_with_number(r, 1)), "alpha");
  EXPECT_EQ(brp_get_pointer_with_number(r, 2), nullptr);
  EXPECT_EQ(velk::load_le<uint64_t>(r + layout.record + 1), at(layout.text));
  EXPECT_EQ(velk::load_le<uint64_t>(r + layout.record + 9), at(layout.record));
  EXPECT_EQ(velk::load_le<uint64_t>(r + layout.tail_word), at(layout.text + 2));
  // The word in the last eight bytes keeps the writer's stale value.
  EXPECT_EQ(velk::load_le<uint64_t>(r + layout.last_word), velk::load_le<uint64_t>(primary() + layout.last_word));
  // Everything else is byte for byte the writer's region.
  std::set<uint64_t> moved = {16, 24, layout.record + 1, layout.record + 9, layout.tail_word};
  const uint64_t table = velk::load_le<uint64_t>(primary() + 24) - reinterpret_cast<uintptr_t>(primary());
  moved.insert(table);
  moved.insert(table + 8);
  for (uint64_t i = 0; i < kSize; ++i) {
    bool in_word = false;
    // A listed word covers the eight bytes from w to w + 7, so for w = 24 the bytes 24 to 31 are
    // left out of the comparison. Their relocated values legitimately differ from the writer's.
    for (uint64_t w : moved) in_word |= i >= w && i < w + 8;
    if (!in_word) {
      ASSERT_EQ(r[i], primary()[i]) << "byte " << i;
    }
  }
  // Still a region: release and allocate again.
  brp_free(r, brp_get_pointer_with_number(r, 1));
  EXPECT_NE(brp_malloc(r, 3), nullptr);
}

TEST_F(DumpRoundTrip, WrongKeyIsRejected) {
  const std::string path = dir / "sample.rules";
  ASSERT_EQ(twin.dump(path), 0);
  // The key is not stored in the dump. One flipped key bit changes the descrambled bytes, and they
  // no longer match the stored checksum.
  EXPECT_EQ(brp_restore_dump(path.c_str(), static_cast<char>(BRP_SCRAMBLE_KEY ^ 1)), nullptr);
}

TEST(DumpWriter, UninitialisedRegionWritesNothing) {
  TempDir dir;
  Region r(200, false);
  const std::string path = dir / "none.rules";
  testing::internal::CaptureStderr();
  // The return value is 0 although nothing was dumped, so a caller cannot tell this case from
  // success by the result alone. Only the message and the absent path show it.
  EXPECT_EQ(brp_dump_area(r.get(), r.get(), path.c_str(), BRP_SCRAMBLE_KEY), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "brp_get_region_size was used without init of array\n");
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

// The first path fails on opening. The second, /dev/full, opens normally but fails writes with
// ENOSPC, so it covers errors that appear only once data is flushed.
TEST(DumpWriter, UnwritablePaths) {
  TempDir dir;
  Region r(200), t(200);
  EXPECT_EQ(brp_dump_area(r.get(), t.get(), (dir / "no/such/dir").c_str(), 1), -1);
  // A write that fails after opening is reported, not passed off as written.
  EXPECT_EQ(brp_dump_area(r.get(), t.get(), "/dev/full", 1), -1);
}

TEST(DumpWriter, DifferencesThatAreNotPointersGetNoRecord) {
  TempDir dir;
  Region a(300), b(300);
  auto* pa = static_cast<uint8_t*>(brp_malloc(a.get(), 40));
  auto* pb = static_cast<uint8_t*>(brp_malloc(b.get(), 40));
  // The payloads now differ in every byte, but words made of repeated 1s or 2s are not addresses
  // inside either region. The writer must look at the value and not merely at the difference.
  std::memset(pa, 1, 40);
  std::memset(pb, 2, 40);
  // Cursor words differ between the copies too: those are pointers.
  const std::string path = dir / "diff.rules";
  ASSERT_EQ(brp_dump_area(a.get(), b.get(), path.c_str(), 9), 0);
  const ParsedDump d = parse_dump(read_file(path));
  ASSERT_EQ(d.relocs.size(), 1u);
  // Offset 16 is the cursor word.
  EXPECT_EQ(d.relocs[0].word, 16u);
  std::unique_ptr<uint8_t, decltype(&std::free)> got(static_cast<uint8_t*>(brp_restore_dump(path.c_str(), 9)),
                                                     &std::free);
  ASSERT_NE(got, nullptr);
  // Offset 67 is the first payload byte, after 56 bytes of region header and 11 of block header.
  // The value 1 shows that the data came from the first copy.
  EXPECT_EQ(got.get()[67], 1);
}

// One pointer word into the region whose copies differ in one byte: the
// search finds the word from that byte at most six bytes back, and never a
// word that ends on the region's last byte.
TEST(DumpWriter, PointerSearchReachesSixBytesBackAndStopsBeforeTheLastByte) {
  constexpr uint64_t kRegion = 300;
  struct Case {
    const char* name;
    uint64_t word;
    // Index within the word, counted from 0 at the least significant byte. For the word at 100,
    // index 6 is byte 106, and six steps back reach 100. Index 7 is byte 107, from where the
    // search gets only to 101.
    int differing_byte;
    bool listed;
  };
  const Case cases[] = {
      {"first byte differs", 100, 0, true},
      {"sixth byte differs", 100, 6, true},
      {"seventh byte differs", 100, 7, false},
      {"word ending just before the last byte", kRegion - 9, 0, true},
      {"word ending on the last byte", kRegion - 8, 0, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Region a(kRegion), b(kRegion);
    // The address of offset 150 in the first copy, which is the target the record must carry.
    const uint64_t v = reinterpret_cast<uintptr_t>(a.bytes() + 150);
    velk::store_le<uint64_t>(a.bytes() + c.word, v);
    // Flips the lowest bit of the chosen byte, for index 6 by XOR with 2^48, so the two copies
    // differ in that single byte and nowhere else.
    velk::store_le<uint64_t>(b.bytes() + c.word, v ^ (uint64_t{1} << (8 * c.differing_byte)));
    const std::string path = dir / "search.rules";
    ASSERT_EQ(brp_dump_area(a.get(), b.get(), path.c_str(), 9), 0) << c.name;
    const ParsedDump d = parse_dump(read_file(path));
    if (c.listed) {
      ASSERT_EQ(d.relocs.size(), 1u) << c.name;
      EXPECT_EQ(d.relocs[0].word, c.word) << c.name;
      EXPECT_EQ(d.relocs[0].target, 150u) << c.name;
    } else {
      EXPECT_TRUE(d.relocs.empty()) << c.name;
    }
  }
}

TEST(DumpWriter, RegionWithChecksumZeroCannotBeRestored) {
  TempDir dir;
  Region a(300), b(300);
  // Appending the checksum of the bytes before it (most significant byte
  // first) gives a region whose checksum is 0.
  const uint32_t crc = reference_crc(a.bytes(), 296);
  // Both copies get the same four bytes, so they stay identical and no relocation record arises.
  // The shifts 24, 16, 8 and 0 put the top byte at offset 296.
  for (int i = 0; i < 4; ++i) a.bytes()[296 + i] = b.bytes()[296 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  ASSERT_EQ(reference_crc(a.bytes(), 300), 0u);
  const std::string path = dir / "zero.rules";
  // The writer still reports success; the problem shows only on restore, because the reader takes
  // a stored checksum of 0 as invalid.
  ASSERT_EQ(brp_dump_area(a.get(), b.get(), path.c_str(), 9), 0);
  EXPECT_EQ(parse_dump(read_file(path)).checksum, 0u);
  EXPECT_EQ(brp_restore_dump(path.c_str(), 9), nullptr);
}

TEST(TwinRegionBuilder, RefusesANonDeterministicBuild) {
  TwinRegion twin(1000);
  int calls = 0;
  // The counter makes the callback ask for 10 bytes on one run and 11 on the next, so the two
  // copies end up with different layouts. Builders passed to build must do the same work on every
  // run.
  EXPECT_THROW(twin.build([&](void* r) { brp_malloc(r, 10 + calls++); }), std::logic_error);
  // 67 bytes are the 56-byte region header plus an 11-byte block header, with no room for even one
  // payload byte.
  EXPECT_THROW(TwinRegion(67), std::invalid_argument);
}

// ---- Reader: damaged and hostile files -------------------------------------

constexpr uint8_t kKey = 0x3C;

// The fixed seed makes every call return the same 200 bytes, so tests can compare against a fresh
// copy.
std::vector<uint8_t> sample_plain() { return random_bytes(200, 3); }

struct BadFile {
  const char* name;
  // Builds the bytes on demand, starting from a valid dump in all but the empty case.
  std::function<std::vector<uint8_t>()> make;
  // True where the reader must accept the dump, so the table also guards against checks that are
  // too strict.
  bool restores;
};

// Takes the dump by value and returns the changed copy. The value is written little-endian: 2^60
// at offset 13 sets f[20] to 0x10 and clears the seven bytes before it.
std::vector<uint8_t> with_u64(std::vector<uint8_t> f, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
  return f;
}

std::vector<BadFile> bad_files() {
  const auto plain = sample_plain();
  // Captured by value because the makers run after this function has returned.
  const auto ok = [plain](std::vector<Reloc> relocs) { return encode_dump(plain, relocs, kKey); };
  // With 200 data bytes, a word at 192 ends exactly at the region's end and is allowed, while 193
  // is one too far. Some values defeat unguarded arithmetic: UINT64_MAX - 3 plus 8 wraps to 4, and
  // 16 times 2^60 wraps to 0. Bounds must therefore be tested without relying on the wrapped sum
  // or product.
  return {
      {"valid", [=] { return ok({{8, 100}, {190, 199}}); }, true},
      {"no records", [=] { return ok({}); }, true},
      {"word ending at the region's end", [=] { return ok({{192, 0}}); }, true},
      {"records out of order", [=] { return ok({{150, 10}, {8, 100}}); }, true},
      {"empty file", [] { return std::vector<uint8_t>{}; }, false},
      {"header cut", [=] { auto f = ok({}); f.resize(15); return f; }, false},
      {"magic", [=] { auto f = ok({}); f[0] = 29; return f; }, false},
      {"region size 0", [=] { return with_u64(ok({}), 1, 0); }, false},
      {"region size 2^31", [=] { return with_u64(ok({}), 1, uint64_t{1} << 31); }, false},
      {"region size beyond the file", [=] { return with_u64(ok({}), 1, uint64_t{1} << 30); }, false},
      {"stored checksum 0", [=] { auto f = ok({}); std::memset(&f[9], 0, 4); return f; }, false},
      {"checksum mismatch", [=] { auto f = ok({}); f[9] ^= 1; return f; }, false},
      {"data byte changed", [=] { auto f = ok({}); f[100] ^= 0x40; return f; }, false},
      {"data cut short", [=] { auto f = ok({{8, 100}}); f.resize(f.size() - 10); return f; }, false},
      {"no data at all", [=] { auto f = ok({{8, 100}}); f.resize(21 + 16); return f; }, false},
      {"word past the end", [=] { return ok({{8, 100}, {193, 0}}); }, false},
      {"word offset wraps", [=] { return ok({{UINT64_MAX - 3, 0}}); }, false},
      {"target at the region size", [=] { return ok({{8, 200}}); }, false},
      {"target far outside", [=] { return ok({{8, UINT64_MAX}}); }, false},
      {"count overflows 16 x N", [=] { return with_u64(ok({}), 13, uint64_t{1} << 60); }, false},
      {"count beyond any file offset", [=] { return with_u64(ok({}), 13, uint64_t{INT64_MAX} / 16); }, false},
      {"count beyond the file", [=] { return with_u64(ok({}), 13, 1000); }, false},
  };
}

TEST(DumpReader, DamagedFilesAreRejectedWithoutHarm) {
  TempDir dir;
  const auto plain = sample_plain();
  for (const BadFile& c : bad_files()) {
    const std::string path = dir / "case.rules";
    write_file(path, c.make());
    void* got = brp_restore_dump(path.c_str(), static_cast<char>(kKey));
    EXPECT_EQ(got != nullptr, c.restores) << c.name;
    // Accepted cases return an allocation; for rejected ones free(nullptr) does nothing.
    free(got);
  }
  EXPECT_EQ(brp_restore_dump((dir / "missing.rules").c_str(), static_cast<char>(kKey)), nullptr);
}

TEST(DumpReader, RewritesOnlyTheListedWords) {
  TempDir dir;
  const auto plain = sample_plain();
  const std::string path = dir / "two.rules";
  // The words at 190 and 192 overlap on purpose. The later record wins for bytes 192 to 197, so
  // only bytes 190 and 191 of the earlier one survive.
  write_file(path, encode_dump(plain, {{8, 100}, {190, 199}, {192, 0}}, kKey));
  auto* r = static_cast<uint8_t*>(brp_restore_dump(path.c_str(), static_cast<char>(kKey)));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(velk::load_le<uint64_t>(r + 8), reinterpret_cast<uintptr_t>(r + 100));
  EXPECT_EQ(velk::load_le<uint64_t>(r + 192), reinterpret_cast<uintptr_t>(r));
  EXPECT_EQ(r[190], static_cast<uint8_t>(reinterpret_cast<uintptr_t>(r + 199)));  // overwritten by the next word
  // Bytes 16 to 189 lie between the listed words and must be untouched.
  EXPECT_EQ(std::memcmp(r + 16, plain.data() + 16, 190 - 16), 0);
  EXPECT_EQ(std::memcmp(r, plain.data(), 8), 0);
  free(r);

  write_file(path, encode_dump(plain, {}, kKey));
  r = static_cast<uint8_t*>(brp_restore_dump(path.c_str(), static_cast<char>(kKey)));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(r, r + 200), plain);
  free(r);
}

TEST(DumpReader, LargeRegionAcrossManyBlocks) {
  // Several read blocks, unaligned block boundaries in the scramble chain.
  TempDir dir;
  const auto plain = random_bytes(3 * 256 * 1024 + 77, 4);
  std::vector<Reloc> relocs;
  // The odd step of 4099 moves the words through all alignments, and the targets are spread over
  // the region by the modulo.
  for (uint64_t w = 5; w + 8 < plain.size(); w += 4099) relocs.push_back({w, (w * 7) % plain.size()});
  // Words that end exactly at a block boundary and that straddle one.
  for (uint64_t w : {262136u, 262140u, 2 * 262144u - 3}) relocs.push_back({w, w / 2});
  // Sorting fixes the order in which overlapping words are applied: 262136 and 262140 share four
  // bytes, and the later one must win.
  std::sort(relocs.begin(), relocs.end(), [](const Reloc& a, const Reloc& b) { return a.word < b.word; });
  const std::string path = dir / "big.rules";
  write_file(path, encode_dump(plain, relocs, kKey));
  auto* r = static_cast<uint8_t*>(brp_restore_dump(path.c_str(), static_cast<char>(kKey)));
  ASSERT_NE(r, nullptr);
  std::vector<uint8_t> expect = plain;
  // Replays the records in stored order on the plain bytes, with r as the base, so overlaps
  // resolve as they should in the reader.
  for (const Reloc& x : relocs) velk::store_le<uint64_t>(&expect[x.word], reinterpret_cast<uintptr_t>(r + x.target));
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), r));
  free(r);
}

}  // namespace
