// Front ends of the region allocator: each checks that the region was
// initialised for algorithm 0 and dispatches to the _1 function of the same
// name; otherwise it writes its fixed complaint to standard error and returns
// its failure value without touching the region.

#include <cstdio>

#include "shared-storage/region.h"

namespace {

// True when the region may be used; prints the complaint otherwise.
bool usable(void* region, const char* complaint) {
  // Each front end runs this test before its _1 function, because those that walk blocks take
  // region_size and the block headers from the region as they find them.
  if (brp_get_alloc_alg(region) == 0) return true;
  std::fputs(complaint, stderr);
  return false;
}

}  // namespace

void* brp_malloc(void* region, uint64_t size) {
  if (!usable(region, "malloc was used without init of array\n")) return nullptr;
  return brp_malloc_1(region, size);
}

void brp_free(void* region, void* p) {
  if (!usable(region, "free was used without init of array\n")) return;
  brp_free_1(region, p);
}

void* brp_realloc(void* region, void* p, uint64_t size) {
  // On refusal p is neither freed nor moved, so a caller that overwrites its one copy of p with
  // the null result loses the block.
  if (!usable(region, "realloc was used without init of array\n")) return nullptr;
  return brp_realloc_1(region, p, size);
}

void* brp_calloc(void* region, int count, int size) {
  // No product is formed here; count and size go on to brp_calloc_1 as the signed ints they came
  // in as.
  if (!usable(region, "calloc was used without init of array\n")) return nullptr;
  return brp_calloc_1(region, count, size);
}

void brp_free_null(void* region, void* p) {
  if (!usable(region, "free_null was used without init of array\n")) return;
  brp_free_null_1(region, p);
}

void* brp_realloc_null(void* region, void* p, uint64_t size) {
  if (!usable(region, "realloc_null was used without init of array\n")) return nullptr;
  return brp_realloc_null_1(region, p, size);
}

void* brp_get_next_region_info(void* region, void* p, void** header_slot) {
  // A refusal leaves *header_slot unwritten, whereas brp_get_next_region_info_1 stores address 1
  // there when it has no block to report. Test the returned pointer before reading the slot.
  if (!usable(region, "brp_get_next_region_info was used without init of array\n")) return nullptr;
  return brp_get_next_region_info_1(region, p, header_slot);
}

void brp_return_allocation_picture(void* region, char* buf, uint64_t len) {
  // buf gets no terminating NUL on this path, so a caller that prints it afterwards must have put
  // a string there beforehand.
  if (!usable(region, "brp_return_allocation_picture was used without init of array\n")) return;
  brp_return_allocation_picture_1(region, buf, len);
}

void* brp_get_next_elem(void* region) {
  // Null is ambiguous to the caller: brp_get_next_elem_1 converts the stored next_elem number to a
  // pointer, so a stored 0 also comes back as null.
  if (!usable(region, "brp_get_next_elem was used without init of array\n")) return nullptr;
  return brp_get_next_elem_1(region);
}

uint64_t brp_get_free(void* region) {
  // 0 is also the honest answer for an initialised region without a free block; the line on
  // standard error is what tells the two apart.
  if (!usable(region, "brp_get_free was used without init of array\n")) return 0;
  return brp_get_free_1(region);
}

uint64_t brp_get_inuse(void* region) {
  if (!usable(region, "brp_get_inuse was used without init of array\n")) return 0;
  return brp_get_inuse_1(region);
}

void brp_return_allocation_stdout(void* region) {
  // The complaint goes to standard error, while the listing and its "Incorrect data" line go to
  // standard output, so redirecting one does not capture the other.
  if (!usable(region, "brp_return_allocation_stdout was used without init of array\n")) return;
  brp_return_allocation_stdout_1(region);
}

int brp_make_pointers_table(void* region, uint64_t count) {
  // Failure is 1 here, unlike the other front ends that return a value, which fail with 0 or null.
  if (!usable(region, "brp_make_pointers_table was used without init of array\n")) return 1;
  return brp_make_pointers_table_1(region, count);
}

void* brp_get_pointer_with_number(void* region, uint64_t slot) {
  if (!usable(region, "brp_get_pointer_with_number was used without init of array\n")) return nullptr;
  return brp_get_pointer_with_number_1(region, slot);
}

void brp_set_pointer_to_number(void* region, uint64_t slot, void* value) {
  // The function returns nothing, so a caller learns that value was not stored from the complaint
  // alone.
  if (!usable(region, "brp_set_pointer_to_number was used without init of array\n")) return;
  brp_set_pointer_to_number_1(region, slot, value);
}

uint64_t brp_get_region_size(void* region) {
  if (!usable(region, "brp_get_region_size was used without init of array\n")) return 0;
  return brp_get_region_size_1(region);
}
