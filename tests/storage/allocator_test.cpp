// Region allocator: initialisation, next-fit allocation with splitting and
// lazy merging, release and its complaints, reallocation, zeroed allocation,
// the pointer table and the front ends' refusals.

#include <climits>
#include <functional>

#include "tests/storage/support.h"

using storage_test::fmt_ptr;
using storage_test::Region;

namespace {

// ---- Initialisation --------------------------------------------------------

TEST(RegionInit, SizeLimitAndSmallestRegion) {
  // 67 bytes hold the 56-byte region header and one 11-byte block header but no data, so the
  // region is refused and stays uninitialised: the algorithm query gives -1.
  Region small(67, false);
  EXPECT_EQ(brp_malloc_init2(small.get(), 67), -1);
  EXPECT_EQ(brp_get_alloc_alg(small.get()), -1);

  Region r(68, false);
  ASSERT_EQ(brp_malloc_init3(r.get(), 68), 0);
  EXPECT_EQ(r.header()->init_mark, 12345u);
  EXPECT_EQ(r.header()->region_size, 68u);
  void* p = brp_malloc(r.get(), 1);  // 68 - 67 = 1 fills the region
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(r.off(p), 67u);
  EXPECT_EQ(r.picture(), "U");
  EXPECT_EQ(brp_malloc(r.get(), 1), nullptr);
}

TEST(RegionInit, SecondInitKeepsEverything) {
  Region r(500);
  char* s = brp_strdup(r.get(), "kept");
  ASSERT_NE(s, nullptr);
  // Init on a region that is already set up gives 0 without touching it; the algorithm stays 0
  // although the next call asks for 3. The result does not tell a caller whether the region was
  // new.
  EXPECT_EQ(brp_malloc_init2(r.get(), 500), 0);
  EXPECT_EQ(brp_malloc_init_1(r.get(), 500, 3), 0);
  EXPECT_STREQ(s, "kept");
  EXPECT_EQ(brp_get_alloc_alg(r.get()), 0);
  EXPECT_EQ(brp_get_inuse(r.get()), 5u);
}

TEST(RegionInit, AlgorithmNumberAndRegionSize) {
  Region r(100, false);
  // Init accepts a number other than 0 and stores it. The refusal comes from the front ends, when
  // such a region is used.
  ASSERT_EQ(brp_malloc_init_1(r.get(), 100, 7), 0);
  EXPECT_EQ(brp_get_alloc_alg(r.get()), 7);
  EXPECT_EQ(brp_get_region_size_1(r.get()), 100u);
  Region raw(100, false);
  EXPECT_EQ(brp_get_region_size_1(raw.get()), 0u);
  EXPECT_EQ(brp_get_alloc_alg(nullptr), -1);
}

// ---- First allocation ------------------------------------------------------

struct FirstCase {
  uint64_t request;
  bool ok;
  uint64_t free_block_offset;  // 0: no free block
  uint64_t free_block_size;
};

void PrintTo(const FirstCase& c, std::ostream* os) { *os << "request " << c.request; }

class FirstAllocation : public ::testing::TestWithParam<FirstCase> {};

TEST_P(FirstAllocation, InThousandByteRegion) {
  const FirstCase c = GetParam();
  Region r(1000);
  void* p = brp_malloc(r.get(), c.request);
  // Both counters grow for failed requests too, so they record what was asked for and not what was
  // handed out.
  EXPECT_EQ(r.header()->request_count, 1u);
  EXPECT_EQ(r.header()->requested_bytes, c.request);
  if (!c.ok) {
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(r.header()->next_elem, 0u);
    return;
  }
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(r.off(p), 67u);
  // A first block with slack keeps the requested size: for 932 the spare byte belongs to no block.
  // A reused free block behaves differently and keeps its whole size.
  EXPECT_EQ(brp_get_inuse(r.get()), c.request);
  const uint64_t cursor = r.off(brp_get_next_elem(r.get()));
  if (c.free_block_offset == 0) {
    EXPECT_EQ(r.picture(), "U");
    // With no free block behind the new one, the cursor wraps to the first block header at 56;
    // otherwise it names the free block.
    EXPECT_EQ(cursor, 56u);
    EXPECT_EQ(brp_get_free(r.get()), 0u);
  } else {
    EXPECT_EQ(r.picture(), "UF");
    EXPECT_EQ(cursor, c.free_block_offset);
    EXPECT_EQ(brp_get_free(r.get()), c.free_block_size);
  }
}

// The largest request is 1000 - 56 - 11 = 933. A free block needs its own header and at least one
// byte, so 12 bytes must remain: 921 leaves 12 and gives a block of 1 at 67 + 921 = 988, while 922
// leaves 11 and gives none. UINT64_MAX catches a size check that adds the headers to the request,
// since adding 67 would wrap to 66.
INSTANTIATE_TEST_SUITE_P(Table, FirstAllocation,
                         ::testing::Values(FirstCase{933, true, 0, 0},     // fills exactly
                                           FirstCase{932, true, 0, 0},     // 1 byte of slack
                                           FirstCase{922, true, 0, 0},     // 11 bytes of slack
                                           FirstCase{921, true, 988, 1},   // smallest free block
                                           FirstCase{100, true, 167, 822}, FirstCase{0, true, 67, 922},
                                           FirstCase{934, false, 0, 0}, FirstCase{UINT64_MAX, false, 0, 0}));

// ---- Splitting and merging -------------------------------------------------

// A region of exactly three 100-byte blocks A, B, C (56 + 3 * 111 bytes); the
// cursor is back at A after the third allocation.
struct ThreeBlocks {
  // r must be declared first, because members are initialised in order and the allocations need
  // the region. The block headers land at 56, 167 and 278, with the data 11 bytes behind each.
  Region r{56 + 3 * 111};
  void* a = brp_malloc(r.get(), 100);
  void* b = brp_malloc(r.get(), 100);
  void* c = brp_malloc(r.get(), 100);
};

TEST(RegionAlloc, ThreeBlocksFillTheRegion) {
  ThreeBlocks t;
  ASSERT_TRUE(t.a && t.b && t.c);
  EXPECT_EQ(t.r.picture(), "UUU");
  EXPECT_EQ(t.r.off(brp_get_next_elem(t.r.get())), 56u);
  EXPECT_EQ(brp_malloc(t.r.get(), 1), nullptr);
}

struct SplitCase {
  uint64_t request;
  const char* picture;
  uint64_t block_size;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << "request " << c.request; }

class SplitFreeBlock : public ::testing::TestWithParam<SplitCase> {};

// The cursor is at A, so the freed A is tried first, and what remains of its 100 bytes decides. A
// request of 88 leaves 12, enough for a header and one byte; 89 leaves 11, so the block keeps size
// 100 and the caller gets more than was asked for.
TEST_P(SplitFreeBlock, OnlyWhenTwelveOrMoreBytesRemain) {
  const SplitCase c = GetParam();
  ThreeBlocks t;
  brp_free(t.r.get(), t.a);
  void* p = brp_malloc(t.r.get(), c.request);
  ASSERT_EQ(p, t.a);
  EXPECT_EQ(t.r.picture(), c.picture);
  EXPECT_EQ(reinterpret_cast<const brp_block_header*>(t.r.bytes() + 56)->size, c.block_size);
}

INSTANTIATE_TEST_SUITE_P(Table, SplitFreeBlock,
                         ::testing::Values(SplitCase{100, "UUU", 100},   // exact fit
                                           SplitCase{89, "UUU", 100},    // 11 left: handed out whole
                                           SplitCase{88, "UFUU", 88},    // 12 left: free block of 1
                                           SplitCase{1, "UFUU", 1}));

TEST(RegionAlloc, MergesForwardOnlyWhenTheRequestNeedsIt) {
  {
    ThreeBlocks t;
    brp_free(t.r.get(), t.a);
    brp_free(t.r.get(), t.b);
    EXPECT_EQ(t.r.picture(), "FFU");  // release never merges
    EXPECT_EQ(brp_malloc(t.r.get(), 50), t.a);
    EXPECT_EQ(t.r.picture(), "UFFU");  // fits A: B stays separate
  }
  {
    ThreeBlocks t;
    brp_free(t.r.get(), t.a);
    brp_free(t.r.get(), t.b);
    // 150 does not fit A's 100 bytes, so the search absorbs B with its header: 100 + 11 + 100 =
    // 211. The split leaves 211 - 150 - 11 = 50 free, and 150 plus C's 100 are in use.
    void* p = brp_malloc(t.r.get(), 150);
    EXPECT_EQ(p, t.a);
    EXPECT_EQ(t.r.picture(), "UFU");
    EXPECT_EQ(brp_get_inuse(t.r.get()), 250u);
    EXPECT_EQ(brp_get_free(t.r.get()), 211u - 150 - 11);  // merged 100 + 100 + 11, split
  }
}

TEST(RegionAlloc, NoFitReturnsNullAfterOneCycleKeepingMerges) {
  ThreeBlocks t;
  brp_free(t.r.get(), t.a);
  brp_free(t.r.get(), t.b);
  const uint64_t before = t.r.header()->requested_bytes;
  // The search goes round once, joins A and B to 211 bytes on the way and still finds too little
  // for 300. The join is not undone.
  EXPECT_EQ(brp_malloc(t.r.get(), 300), nullptr);
  EXPECT_EQ(t.r.picture(), "FU");
  EXPECT_EQ(brp_get_free(t.r.get()), 211u);
  EXPECT_EQ(brp_get_inuse(t.r.get()), 100u);
  EXPECT_EQ(t.r.header()->requested_bytes, before + 300);
  EXPECT_EQ(t.r.header()->request_count, 4u);
}

TEST(RegionAlloc, CursorNeverNamesAnAbsorbedBlock) {
  // Cursor on B with A and B free: a failing search absorbs B into A. The
  // cursor must follow, or the next requests would hand out B's stale
  // header inside A and then A over it.
  ThreeBlocks t;
  // Freeing A and taking it again at its exact size moves the cursor on to B, the starting point
  // this test needs.
  brp_free(t.r.get(), t.a);
  ASSERT_EQ(brp_malloc(t.r.get(), 100), t.a);
  ASSERT_EQ(t.r.off(brp_get_next_elem(t.r.get())), t.r.off(t.b) - 11);
  brp_free(t.r.get(), t.a);
  brp_free(t.r.get(), t.b);
  EXPECT_EQ(brp_malloc(t.r.get(), 300), nullptr);
  EXPECT_EQ(t.r.off(brp_get_next_elem(t.r.get())), 56u);
  // A now has 211 bytes. Taking 50 leaves a free block of 150; taking 140 from that leaves 10, too
  // few to split, so it is handed out whole and no F remains in the picture.
  auto* x = static_cast<uint8_t*>(brp_malloc(t.r.get(), 50));
  auto* y = static_cast<uint8_t*>(brp_malloc(t.r.get(), 140));
  ASSERT_TRUE(x && y);
  EXPECT_TRUE(x + 50 <= y - 11 || y + 140 <= x - 11) << "blocks overlap";
  EXPECT_EQ(t.r.picture(), "UUU");
}

TEST(RegionAlloc, CursorOffTheChainDoesNotLoop) {
  // A region damaged outside the allocator: the cursor names a "BR" inside a
  // block's data. A request that fits nowhere still ends.
  Region r(1000);
  auto* p = static_cast<uint8_t*>(brp_malloc(r.get(), 100));
  brp_malloc(r.get(), 800);
  // Writes a plausible block header into the data: the mark, a size of 5 and the state U, 11 bytes
  // in all. No real block leads to it, so a search that ends just on coming back to its starting
  // block would go on for ever.
  std::memcpy(p + 10, "BR", 2);
  velk::store_le<uint64_t>(p + 12, 5);
  p[20] = 'U';
  reinterpret_cast<brp_region_header*>(r.bytes())->next_elem = reinterpret_cast<uintptr_t>(p + 10);
  // The one free block has 933 - 100 - 11 - 800 - 11 = 11 bytes, so 500 cannot fit.
  EXPECT_EQ(brp_malloc(r.get(), 500), nullptr);
}

TEST(RegionAlloc, SummaryAllocationSize) {
  Region r(1000);
  brp_malloc(r.get(), 10);
  brp_malloc(r.get(), 20);
  // The sum is the region header, the requested bytes, 11 for each request and 11 more: two
  // requests give 3 * 11 = 33. The failed 5000 below is added as well, so the figure is no measure
  // of the memory in use.
  EXPECT_EQ(brp_summary_allocation_size(r.get()), 56u + 30 + 33);
  brp_malloc(r.get(), 5000);  // failures count too
  EXPECT_EQ(brp_summary_allocation_size(r.get()), 56u + 5030 + 44);
}

// ---- Release ---------------------------------------------------------------

TEST(RegionFree, ComplaintsAndTheirEffects) {
  Region r(1000);
  void* p = brp_malloc(r.get(), 40);
  void* q = brp_malloc(r.get(), 40);
  brp_free(r.get(), nullptr);

  testing::internal::CaptureStderr();
  brp_free(r.get(), p);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_EQ(r.picture(), "FUF");

  testing::internal::CaptureStderr();
  // The freed block keeps its header, so a second release is recognised by the state F and gets a
  // different message from a wrong pointer.
  brp_free(r.get(), p);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), fmt_ptr("%p is freed earlier\n", p));

  void* inside = static_cast<uint8_t*>(q) + 5;
  testing::internal::CaptureStderr();
  brp_free(r.get(), inside);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), fmt_ptr("%p is garbage\n", inside));
  EXPECT_EQ(r.picture(), "FUF");

  // Before the first block: reported, and the checks go on.
  void* early = r.bytes() + 20;
  testing::internal::CaptureStderr();
  brp_free(r.get(), early);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            fmt_ptr("%p corrupted, out of storage\n", early) + fmt_ptr("%p is garbage\n", early));
}

TEST(RegionFree, FreeDoesNotMoveTheCursorOrZero) {
  Region r(1000);
  auto* p = static_cast<char*>(brp_malloc(r.get(), 8));
  std::memcpy(p, "abcdefgh", 8);
  // The cursor names the free block behind p, not p itself, so the check below would notice a
  // release that pulled it back to the freed block.
  void* cursor = brp_get_next_elem(r.get());
  brp_free(r.get(), p);
  EXPECT_EQ(brp_get_next_elem(r.get()), cursor);
  EXPECT_EQ(std::memcmp(p, "abcdefgh", 8), 0);
}

TEST(RegionFree, SecureReleaseZeroesTheData) {
  Region r(1000);
  auto* p = static_cast<char*>(brp_malloc(r.get(), 8));
  std::memcpy(p, "abcdefgh", 8);
  brp_free_null(r.get(), p);
  EXPECT_EQ(r.picture(), "FF");
  EXPECT_EQ(std::string(p, 8), std::string(8, '\0'));
}

using RegionFreeDeathTest = ::testing::Test;

TEST(RegionFreeDeathTest, SecureReleaseAbortsOnEveryFault) {
  // The threadsafe style runs each death statement in a newly started copy of the test program,
  // which repeats the test up to that point. The region in this process keeps its state, so the
  // same p and q serve all the checks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Region r(1000);
  void* p = brp_malloc(r.get(), 40);
  void* q = brp_malloc(r.get(), 40);
  brp_free(r.get(), p);
  EXPECT_DEATH(brp_free_null(r.get(), p), "is freed earlier");
  EXPECT_DEATH(brp_free_null(r.get(), static_cast<uint8_t*>(q) + 3), "is garbage");
  // Offset 60 lies before 67, the first possible data address. brp_free reports such a pointer and
  // goes on; the secure release ends the process.
  EXPECT_DEATH(brp_free_null(r.get(), r.bytes() + 60), "corrupted, out of storage");
  // The secure reallocation refuses a freed block without ending the process
  // but aborts on the release it makes.
  testing::internal::CaptureStderr();
  EXPECT_EQ(brp_realloc_null(r.get(), p, 10), nullptr);
  testing::internal::GetCapturedStderr();
}

// ---- Reallocation ----------------------------------------------------------

TEST(RegionRealloc, CopiesTheSmallerSizeAndFreesTheOld) {
  Region r(1000);
  auto* p = static_cast<char*>(brp_malloc(r.get(), 10));
  std::memcpy(p, "0123456789", 10);

  // Even a smaller size gets a new block, and the old one is released after the copy, so the old
  // pointer must not be used any more. The state byte lies directly before the data, hence p[-1].
  auto* smaller = static_cast<char*>(brp_realloc(r.get(), p, 4));
  ASSERT_NE(smaller, nullptr);
  EXPECT_EQ(std::string(smaller, 4), "0123");
  EXPECT_EQ(p[-1], 'F');

  std::memcpy(smaller, "wxyz", 4);
  auto* larger = static_cast<char*>(brp_realloc(r.get(), smaller, 30));
  ASSERT_NE(larger, nullptr);
  EXPECT_EQ(std::string(larger, 4), "wxyz");
  EXPECT_EQ(smaller[-1], 'F');

  EXPECT_NE(brp_realloc(r.get(), nullptr, 5), nullptr);  // null allocates
}

TEST(RegionRealloc, RefusalsAndFailure) {
  Region r(300);
  void* p = brp_malloc(r.get(), 50);
  void* q = brp_malloc(r.get(), 50);
  brp_free(r.get(), p);

  testing::internal::CaptureStderr();
  EXPECT_EQ(brp_realloc(r.get(), p, 10), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), fmt_ptr("%p is freed earlier\n", p));

  void* inside = static_cast<uint8_t*>(q) + 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(brp_realloc(r.get(), inside, 10), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), fmt_ptr("%p is garbage\n", inside));

  // No room: null, and the old block stays in use.
  EXPECT_EQ(brp_realloc(r.get(), q, 1000), nullptr);
  EXPECT_EQ(static_cast<char*>(q)[-1], 'U');
}

TEST(RegionRealloc, SecureVariantZeroesAndTakesLow32Bits) {
  Region r(2000);
  auto* p = static_cast<char*>(brp_malloc(r.get(), 10));
  std::memcpy(p, "0123456789", 10);
  // 2^32 + 16 is taken as 16: the new block is 16 bytes, the copy 10.
  auto* q = static_cast<char*>(brp_realloc_null(r.get(), p, (uint64_t{1} << 32) + 16));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(reinterpret_cast<const brp_block_header*>(q - 11)->size, 16u);
  EXPECT_EQ(std::string(q, 16), std::string("0123456789") + std::string(6, '\0'));
  EXPECT_EQ(std::string(p, 10), std::string(10, '\0'));  // old block zeroed
  EXPECT_EQ(p[-1], 'F');
  // A size whose low 32 bits are negative cannot be met.
  EXPECT_EQ(brp_realloc_null(r.get(), q, 0x80000000u), nullptr);
  auto* z = static_cast<char*>(brp_realloc_null(r.get(), nullptr, 12));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(std::string(z, 12), std::string(12, '\0'));
}

// ---- Zeroed allocation and copies ------------------------------------------

TEST(RegionCalloc, ZeroFillsReusedBlocks) {
  Region r(56 + 111);
  auto* p = static_cast<char*>(brp_malloc(r.get(), 100));
  std::memset(p, 'x', 100);
  brp_free(r.get(), p);
  // 90 of 100 bytes leave 10, too few for a split, so the block is handed out at its full size.
  // The zeroing covers all 100 bytes, following the block's size and not the product.
  auto* q = static_cast<char*>(brp_calloc(r.get(), 10, 9));  // whole block handed out
  ASSERT_EQ(q, p);
  EXPECT_EQ(std::string(q, 100), std::string(100, '\0'));
}

TEST(RegionCalloc, NegativeProductIsAnImpossibleRequest) {
  Region r(1000);
  EXPECT_EQ(brp_calloc(r.get(), 65536, 32768), nullptr);  // 2^31 wraps negative
  // The product is taken as a 32-bit int, -2147483648. Widened to 64 unsigned bits it is 2^64 -
  // 2^31, far more than the region holds, and it is counted like other failed requests.
  EXPECT_EQ(r.header()->requested_bytes, static_cast<uint64_t>(INT64_C(-2147483648)));
  EXPECT_EQ(brp_calloc(r.get(), -1, 4), nullptr);
  EXPECT_NE(brp_calloc(r.get(), 0, 4), nullptr);  // an empty block
}

TEST(RegionCopies, StrdupStrndupDup) {
  Region r(1000);
  EXPECT_STREQ(brp_strdup(r.get(), "hello"), "hello");
  EXPECT_STREQ(brp_strdup(r.get(), ""), "");
  // The copy ends at the given length or at the end of the string, whichever comes first, and gets
  // a terminator of its own.
  EXPECT_STREQ(brp_strndup(r.get(), "hello", 3), "hel");
  EXPECT_STREQ(brp_strndup(r.get(), "hi", 10), "hi");
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_STREQ(brp_strndup(r.get(), unterminated, 4), "abcd");  // reads no further than 4
  const uint8_t raw[3] = {0, 1, 2};
  auto* d = static_cast<uint8_t*>(brp_dup(r.get(), raw, 3));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::memcmp(d, raw, 3), 0);
  // The length has to be refused before the source is read: copying 2^32 bytes from a 3-byte array
  // would run far past its end.
  EXPECT_EQ(brp_dup(r.get(), raw, size_t{1} << 32), nullptr);  // length beyond an int
  EXPECT_EQ(brp_strdup(r.get(), std::string(2000, 'x').c_str()), nullptr);  // no room

  Region raw_region(1000, false);
  testing::internal::CaptureStderr();
  EXPECT_EQ(brp_strdup(raw_region.get(), "x"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "calloc was used without init of array\n");
}

// ---- Pointer table ---------------------------------------------------------

TEST(RegionPointerTable, SlotsAndBounds) {
  Region r(1000);
  EXPECT_EQ(brp_get_pointer_with_number(r.get(), 0), nullptr);  // no table yet
  brp_set_pointer_to_number(r.get(), 0, r.bytes());               // ignored
  ASSERT_EQ(brp_make_pointers_table(r.get(), 3), 0);
  EXPECT_EQ(r.header()->pointers_count, 3u);
  const uint64_t table = r.header()->pointers_table;
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(brp_get_pointer_with_number(r.get(), i), nullptr);
  void* s = brp_strdup(r.get(), "root");
  brp_set_pointer_to_number(r.get(), 2, s);
  EXPECT_EQ(brp_get_pointer_with_number(r.get(), 2), s);
  brp_set_pointer_to_number(r.get(), 3, s);  // slot == count: ignored
  EXPECT_EQ(brp_get_pointer_with_number(r.get(), 3), nullptr);
  // Made once: a second call keeps the table and its count.
  EXPECT_EQ(brp_make_pointers_table(r.get(), 10), 0);
  EXPECT_EQ(r.header()->pointers_table, table);
  // The second call gives 0 although it asked for 10 slots, so success does not promise the
  // requested count.
  EXPECT_EQ(r.header()->pointers_count, 3u);
}

TEST(RegionPointerTable, FailureLeavesNoTable) {
  Region r(200);
  EXPECT_EQ(brp_make_pointers_table(r.get(), 100), 1);  // 800 bytes do not fit
  EXPECT_EQ(r.header()->pointers_table, 0u);
  // A count whose byte size wraps 32 bits would make a table far smaller
  // than its count: refused.
  EXPECT_EQ(brp_make_pointers_table(r.get(), uint64_t{1} << 29), 1);
  // 2^29 slots of 8 bytes are 2^32 bytes, which is 0 in 32 bits: such a table would take next to
  // no room and yet claim 2^29 slots.
  EXPECT_EQ(r.header()->pointers_count, 0u);
  // A failed attempt does not stand in the way of a later one: 2 slots need 16 bytes and fit.
  EXPECT_EQ(brp_make_pointers_table(r.get(), 2), 0);
}

TEST(RegionPointerTable, TableReachingPastTheRegionReadsAsNull) {
  // A region read from a file may claim more slots than fit: reads past the
  // region's end are refused.
  Region r(200);
  ASSERT_EQ(brp_make_pointers_table(r.get(), 1), 0);
  auto* h = reinterpret_cast<brp_region_header*>(r.bytes());
  // The bounds check concerns the slot asked for, not the whole claimed table: 1000 slots would
  // need 8000 bytes, yet slot 0 can still be read.
  h->pointers_count = 1000;
  EXPECT_EQ(brp_get_pointer_with_number(r.get(), 0), nullptr);  // slot 0 lies inside
  // Slot 0 now covers offsets 196 to 203 in a 200-byte region, so it starts inside and ends
  // outside.
  h->pointers_table = reinterpret_cast<uintptr_t>(r.bytes() + 196);
  // Non-zero bytes in the last four places make a wrong read or write visible; zeros there could
  // pass for an empty slot.
  std::memset(r.bytes() + 196, 0x11, 4);
  EXPECT_EQ(brp_get_pointer_with_number(r.get(), 0), nullptr);
  brp_set_pointer_to_number(r.get(), 0, r.bytes());
  EXPECT_EQ(storage_test::get_le(r.bytes() + 196, 4), 0x11111111u);
}

// ---- Front ends ------------------------------------------------------------

struct Refusal {
  const char* message;
  // Calls the front end and returns true when it gave its failure value.
  std::function<bool(void*)> call;
};

// Front ends without a result return true here, so their case rests on the message and on the
// caller's check that the region is unchanged. buf and slot are static so that the lambdas can use
// them without a capture and after this function has returned.
std::vector<Refusal> refusals() {
  static char buf[8];
  static void* slot;
  return {
      {"malloc was used without init of array\n", [](void* r) { return brp_malloc(r, 1) == nullptr; }},
      {"free was used without init of array\n", [](void* r) { brp_free(r, static_cast<char*>(r) + 80); return true; }},
      {"realloc was used without init of array\n", [](void* r) { return brp_realloc(r, nullptr, 1) == nullptr; }},
      {"calloc was used without init of array\n", [](void* r) { return brp_calloc(r, 1, 1) == nullptr; }},
      {"free_null was used without init of array\n",
       [](void* r) { brp_free_null(r, static_cast<char*>(r) + 80); return true; }},
      {"realloc_null was used without init of array\n",
       [](void* r) { return brp_realloc_null(r, nullptr, 1) == nullptr; }},
      {"brp_get_next_region_info was used without init of array\n",
       [](void* r) { return brp_get_next_region_info(r, nullptr, &slot) == nullptr; }},
      {"brp_return_allocation_picture was used without init of array\n",
       [](void* r) { std::memcpy(buf, "keep", 5); brp_return_allocation_picture(r, buf, sizeof buf);
                     return std::strcmp(buf, "keep") == 0; }},
      {"brp_get_next_elem was used without init of array\n", [](void* r) { return brp_get_next_elem(r) == nullptr; }},
      {"brp_get_free was used without init of array\n", [](void* r) { return brp_get_free(r) == 0; }},
      {"brp_get_inuse was used without init of array\n", [](void* r) { return brp_get_inuse(r) == 0; }},
      {"brp_return_allocation_stdout was used without init of array\n",
       [](void* r) { brp_return_allocation_stdout(r); return true; }},
      {"brp_make_pointers_table was used without init of array\n",
       [](void* r) { return brp_make_pointers_table(r, 1) == 1; }},
      {"brp_get_pointer_with_number was used without init of array\n",
       [](void* r) { return brp_get_pointer_with_number(r, 0) == nullptr; }},
      {"brp_set_pointer_to_number was used without init of array\n",
       [](void* r) { brp_set_pointer_to_number(r, 0, nullptr); return true; }},
      {"brp_get_region_size was used without init of array\n", [](void* r) { return brp_get_region_size(r) == 0; }},
  };
}

TEST(RegionFrontEnds, RefuseRegionsNotInitialisedForAlgorithmZero) {
  Region never(300, false);
  Region other(300, false);
  // The second region is initialised, but for algorithm 1. The front ends must treat it like one
  // that was never initialised, with the same messages.
  ASSERT_EQ(brp_malloc_init_1(other.get(), 300, 1), 0);
  for (Region* r : {&never, &other}) {
    // A copy of all bytes, taken before the calls, catches a front end that reports failure but
    // still writes to the region.
    const std::vector<uint8_t> before(r->bytes(), r->bytes() + r->size());
    for (const Refusal& f : refusals()) {
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      const bool failed = f.call(r->get());
      EXPECT_EQ(testing::internal::GetCapturedStderr(), f.message);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << f.message;
      EXPECT_TRUE(failed) << f.message;
    }
    EXPECT_EQ(std::vector<uint8_t>(r->bytes(), r->bytes() + r->size()), before) << "region changed";
  }
}

}  // namespace
