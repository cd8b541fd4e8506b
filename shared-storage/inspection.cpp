// Region inspection: read-only views of the block chain for the programs that
// build and check regions (iteration, cursor, totals, picture, listing).
//
// Every walk starts at the first block (offset 56) and follows the successor
// rule of region.h, which only moves forward, so no walk can meet the first
// block again or run past the region's end.

#include <cstdio>

#include "shared-storage/region.h"

using namespace velk::region;

namespace {

uint64_t total_with_status(void* region, char status) {
  brp_block_header* b = first_block(region);
  // The first block counts by its status byte alone, mark or no mark.
  uint64_t sum = b->status == status ? b->size : 0;
  for (b = successor(region, b); b; b = successor(region, b)) {
    if (b->status == status) sum += b->size;
  }
  return sum;
}

}  // namespace

void* brp_get_next_region_info_1(void* region, void* p, void** header_slot) {
  brp_block_header* first = first_block(region);
  brp_block_header* b;
  if (p == nullptr) {
    b = has_mark(first) ? first : nullptr;
  } else {
    // p must point just behind a "BR" header that lies inside the block area.
    const uint64_t h = offset_of(region, p) - kBlockHeaderSize;
    const uint64_t end = header(region)->region_size;
    if (offset_of(region, p) < kBlockHeaderSize || h < kHeaderSize || h > end - kBlockHeaderSize ||
        !has_mark(bytes(region) + h)) {
      b = nullptr;
    } else {
      b = successor(region, block_at(region, h));
      if (b == nullptr) b = first;  // after the last block the walk wraps
    }
  }
  if (b == nullptr) {
    *header_slot = reinterpret_cast<void*>(uintptr_t{1});
    return nullptr;
  }
  *header_slot = b;
  return data_of(b);
}

void* brp_get_next_elem_1(void* region) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(header(region)->next_elem));
}

uint64_t brp_get_free_1(void* region) { return total_with_status(region, kFree); }

uint64_t brp_get_inuse_1(void* region) { return total_with_status(region, kInUse); }

void brp_return_allocation_picture_1(void* region, char* buf, uint64_t len) {
  brp_block_header* b = first_block(region);
  if (!has_mark(b)) {
    std::puts("Incorrect data");
    return;
  }
  // Callers pass at least 2 bytes; a shorter buffer gets at most the NUL.
  if (len == 0) return;
  const uint64_t max_letters = len > 3 ? len - 2 : (len >= 2 ? 1 : 0);
  uint64_t n = 0;
  for (; b && n < max_letters; b = successor(region, b)) buf[n++] = b->status;
  buf[n] = '\0';
}

void brp_return_allocation_stdout_1(void* region) {
  brp_block_header* b = first_block(region);
  if (!has_mark(b)) {
    std::puts("Incorrect data");
    return;
  }
  uint64_t sizes = 0;
  uint64_t dirty = kHeaderSize;
  int number = 1;
  for (; b; b = successor(region, b), ++number) {
    std::printf("%d) STATUS %c SIZE %lu ST %lu DC %lu\n", number, b->status, static_cast<unsigned long>(b->size),
                static_cast<unsigned long>(kHeaderSize), static_cast<unsigned long>(kBlockHeaderSize));
    sizes += b->size;
    dirty += b->size + kBlockHeaderSize;
  }
  std::printf("----> SIZE %lu DIRTY %lu\n", static_cast<unsigned long>(sizes), static_cast<unsigned long>(dirty));
}
