// Region inspection: block iteration, totals, picture and listing.

#include "tests/storage/support.h"

using storage_test::Region;

namespace {

// The region holds exactly its 56-byte header and three blocks of 11 + 100 bytes, so no free block
// trails the third one and the wrap goes straight from c to a.
TEST(RegionInspect, IterationWrapsToTheFirstBlock) {
  Region r(56 + 3 * 111);
  void* a = brp_malloc(r.get(), 100);
  void* b = brp_malloc(r.get(), 100);
  void* c = brp_malloc(r.get(), 100);
  void* slot = nullptr;
  // A null block pointer asks for the first block.
  void* p = brp_get_next_region_info(r.get(), nullptr, &slot);
  EXPECT_EQ(p, a);
  // The slot receives the address of the block's header, 11 bytes before the payload pointer that
  // is returned.
  EXPECT_EQ(slot, static_cast<uint8_t*>(a) - 11);
  EXPECT_EQ(p = brp_get_next_region_info(r.get(), p, &slot), b);
  EXPECT_EQ(p = brp_get_next_region_info(r.get(), p, &slot), c);
  EXPECT_EQ(slot, static_cast<uint8_t*>(c) - 11);
  // The end of the chain is not signalled by null. A caller that wants one pass must stop when the
  // first pointer comes back.
  EXPECT_EQ(brp_get_next_region_info(r.get(), p, &slot), a);
}

TEST(RegionInspect, IterationRefusesPointersThatAreNotBlocks) {
  Region r(1000);
  void* slot = nullptr;
  EXPECT_EQ(brp_get_next_region_info(r.get(), nullptr, &slot), nullptr);  // no block yet
  // A refusal stores the address 1 in the slot, which no real header has.
  EXPECT_EQ(slot, reinterpret_cast<void*>(1));
  void* a = brp_malloc(r.get(), 100);
  // One byte into a payload, inside the region header, and just past the region's end.
  for (void* bad : {static_cast<void*>(static_cast<uint8_t*>(a) + 1), static_cast<void*>(r.bytes() + 20),
                    static_cast<void*>(r.bytes() + 1000)}) {
    // Cleared on each pass, so a 1 left by the previous pass cannot satisfy the check.
    slot = nullptr;
    EXPECT_EQ(brp_get_next_region_info(r.get(), bad, &slot), nullptr);
    EXPECT_EQ(slot, reinterpret_cast<void*>(1));
  }
}

TEST(RegionInspect, TotalsFollowTheChain) {
  Region r(1000);
  // Before the first allocation there is no chain, so even the free total is 0 and not the room
  // behind the header.
  EXPECT_EQ(brp_get_free(r.get()), 0u);
  EXPECT_EQ(brp_get_inuse(r.get()), 0u);
  void* a = brp_malloc(r.get(), 100);
  brp_malloc(r.get(), 200);
  brp_free(r.get(), a);
  // Headers do not count as free space: the released block gives 100 and the trailing one 611, in
  // all 711.
  EXPECT_EQ(brp_get_free(r.get()), 100u + (1000 - 56 - 111 - 211 - 11));
  EXPECT_EQ(brp_get_inuse(r.get()), 200u);
  // The header address of the trailing free block, at offset 378.
  EXPECT_EQ(brp_get_next_elem(r.get()), r.bytes() + 56 + 111 + 211);
}

struct PictureCase {
  // The buffer length passed to the call. The cases show length minus two letters (3 gives 1, 5
  // gives 3, 6 gives 4), except that 2 still gives one letter and 1 gives only the terminator.
  uint64_t length;
  const char* text;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter
// in place of a raw byte dump.
void PrintTo(const PictureCase& c, std::ostream* os) { *os << "length " << c.length; }

class RegionPicture : public ::testing::TestWithParam<PictureCase> {};

TEST_P(RegionPicture, CutToTheBuffer) {
  Region r(1000);
  void* a = brp_malloc(r.get(), 10);
  brp_malloc(r.get(), 10);
  brp_malloc(r.get(), 10);
  brp_free(r.get(), a);  // F U U F
  char buf[16];
  // Filled with a visible character so that the terminator has to come from the call.
  std::memset(buf, '#', sizeof buf);
  brp_return_allocation_picture(r.get(), buf, GetParam().length);
  EXPECT_STREQ(buf, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, RegionPicture,
                         ::testing::Values(PictureCase{2, "F"}, PictureCase{3, "F"}, PictureCase{5, "FUU"},
                                           PictureCase{6, "FUUF"}, PictureCase{16, "FUUF"},
                                           PictureCase{1, ""}));

TEST(RegionInspect, ListingOfOneBlock) {
  // 56 + 11 + 100 bytes: an exact fit, so a single block is listed.
  Region r(167);
  ASSERT_NE(brp_malloc(r.get(), 100), nullptr);
  testing::internal::CaptureStdout();
  brp_return_allocation_stdout(r.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "1) STATUS U SIZE 100 ST 56 DC 11\n"
            "----> SIZE 100 DIRTY 167\n");
}

TEST(RegionInspect, ListingOfSeveralBlocks) {
  Region r(300);
  void* a = brp_malloc(r.get(), 20);
  brp_malloc(r.get(), 30);
  brp_free(r.get(), a);
  testing::internal::CaptureStdout();
  brp_return_allocation_stdout(r.get());
  // The third block is what remains: 300 - 56 - 31 - 41 - 11 = 161. SIZE adds up the payloads, 20
  // + 30 + 161 = 211, and DIRTY adds the 56-byte region header and three block headers to reach
  // 300.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "1) STATUS F SIZE 20 ST 56 DC 11\n"
            "2) STATUS U SIZE 30 ST 56 DC 11\n"
            "3) STATUS F SIZE 161 ST 56 DC 11\n"
            "----> SIZE 211 DIRTY 300\n");
}

TEST(RegionInspect, NoBlockIsIncorrectData) {
  Region r(1000);
  char buf[8] = "keep";
  testing::internal::CaptureStdout();
  brp_return_allocation_picture(r.get(), buf, sizeof buf);
  brp_return_allocation_stdout(r.get());
  // Each of the two calls prints the message once, and the picture call leaves the caller's buffer
  // as it was.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Incorrect data\nIncorrect data\n");
  EXPECT_STREQ(buf, "keep");
}

TEST(RegionInspect, DamagedChainStopsTheWalk) {
  // A block size that would carry the walk past the region's end ends it.
  Region r(1000);
  brp_malloc(r.get(), 10);
  brp_malloc(r.get(), 10);
  auto* second = reinterpret_cast<brp_block_header*>(r.bytes() + 56 + 21);
  // The next header would be at 77 + 11 + size, which wraps round to offset 67, back inside the
  // region. A check of the resulting address alone would miss this.
  second->size = UINT64_MAX - 20;
  EXPECT_EQ(r.picture(), "UU");
  // The damaged block itself is still counted with its stored size; only the step beyond it is
  // refused.
  EXPECT_EQ(brp_get_inuse(r.get()), 10u + (UINT64_MAX - 20));
  // Here nothing wraps: 88 + 1000 is simply past the end of the region.
  second->size = 1000;
  EXPECT_EQ(r.picture(), "UU");
}

}  // namespace
