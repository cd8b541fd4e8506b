// Region allocator: the one allocation algorithm (the _1 functions).
//
// Next-fit over the block chain, starting at the cursor next_elem, with lazy
// forward merging of free blocks met by a search that needs more room. There
// is no free list and no alignment: an 11-byte header precedes every block.
// The front ends that check the algorithm number live in front_ends.cpp.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared-storage/region.h"
#include "util/bytes.h"

using namespace velk::region;

namespace {

// ---- Private helpers -------------------------------------------------------

void write_block(brp_block_header* b, uint64_t size, char status) {
  b->mark[0] = 'B';
  b->mark[1] = 'R';
  b->size = size;
  b->status = status;
}

// Integer size of a signed 32-bit value, sign-extended: a negative product
// becomes a request no region can satisfy.
uint64_t sign_extended(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// The product count * size wrapped to 32 bits, as a signed 32-bit value.
int32_t product32(int32_t count, int32_t size) {
  return static_cast<int32_t>(static_cast<uint32_t>(count) * static_cast<uint32_t>(size));
}

// Where release and reallocation look for the block of data pointer p.
brp_block_header* header_of(const void* p) {
  return reinterpret_cast<brp_block_header*>(reinterpret_cast<uintptr_t>(p) - kBlockHeaderSize);
}

bool before_first_block(void* region, const void* p) {
  return reinterpret_cast<uintptr_t>(p) - kBlockHeaderSize <
         reinterpret_cast<uintptr_t>(first_block(region));
}

// The three checks on a pointer handed back to the allocator, in their order,
// each printing its message. A pointer before the first block is reported and
// the checks go on; the secure variants end the process after any message.
enum class Fault { none, garbage, freed };

Fault check_block(void* region, void* p, bool secure) {
  if (before_first_block(region, p)) {
    std::fprintf(stderr, "%p corrupted, out of storage\n", p);
    if (secure) std::abort();
  }
  const brp_block_header* b = header_of(p);
  Fault f = Fault::none;
  if (!has_mark(b)) {
    std::fprintf(stderr, "%p is garbage\n", p);
    f = Fault::garbage;
  } else if (b->status == kFree) {
    std::fprintf(stderr, "%p is freed earlier\n", p);
    f = Fault::freed;
  }
  if (secure && f != Fault::none) std::abort();
  return f;
}

// First allocation: the chain does not exist yet.
void* first_allocation(void* region, uint64_t a) {
  brp_region_header* h = header(region);
  if (h->region_size < kMinRegionSize) return nullptr;
  const uint64_t room = h->region_size - (kHeaderSize + kBlockHeaderSize);  // S - 67
  if (a > room) return nullptr;
  brp_block_header* b = first_block(region);
  write_block(b, a, kInUse);
  h->next_elem = reinterpret_cast<uintptr_t>(b);
  const uint64_t rest = room - a;
  if (rest >= kBlockHeaderSize + 1) {
    brp_block_header* f = block_at(region, kHeaderSize + kBlockHeaderSize + a);
    write_block(f, rest - kBlockHeaderSize, kFree);
    h->next_elem = reinterpret_cast<uintptr_t>(f);
  }
  // 1 to 11 remaining bytes stay tail slack that belongs to no block.
  return data_of(b);
}

// Hands out free block q (size >= a), splitting off the rest when it is big
// enough to hold a header and at least one byte.
void* take_block(void* region, brp_block_header* q, uint64_t a) {
  const uint64_t e = q->size;
  if (e - a > kBlockHeaderSize) {
    q->size = a;
    write_block(reinterpret_cast<brp_block_header*>(data_of(q) + a), e - a - kBlockHeaderSize, kFree);
  }
  q->status = kInUse;
  brp_block_header* next = successor(region, q);
  header(region)->next_elem = reinterpret_cast<uintptr_t>(next ? next : first_block(region));
  return data_of(q);
}

// Absorbs every free block that directly follows free block q. Returns true
// when at least one was absorbed.
bool merge_forward(void* region, brp_block_header* q) {
  brp_region_header* h = header(region);
  bool absorbed = false;
  for (brp_block_header* s = successor(region, q); s && s->status == kFree; s = successor(region, q)) {
    q->size = q->size + s->size + kBlockHeaderSize;
    // The cursor must never name a header that now lies inside q's data:
    // a later search would hand out that stale block and q would overlap it.
    if (h->next_elem == reinterpret_cast<uintptr_t>(s)) h->next_elem = reinterpret_cast<uintptr_t>(q);
    absorbed = true;
  }
  return absorbed;
}

void* brp_malloc_internal(void* region, uint64_t a) {
  brp_region_header* h = header(region);
  h->requested_bytes = h->requested_bytes + a;
  h->request_count = h->request_count + 1;
  if (h->next_elem == 0) return first_allocation(region, a);

  brp_block_header* first = first_block(region);
  auto* cursor = reinterpret_cast<brp_block_header*>(static_cast<uintptr_t>(h->next_elem));
  brp_block_header* stop;
  if (has_mark(cursor)) {
    stop = cursor;
  } else if (has_mark(first)) {
    stop = first;
  } else {
    return nullptr;
  }
  brp_block_header* q = stop;
  bool wrapped = false;
  for (;;) {
    if (q->status == kFree) {
      if (a > q->size && merge_forward(region, q)) stop = q;
      if (a <= q->size) return take_block(region, q, a);
    }
    brp_block_header* next = successor(region, q);
    if (next == nullptr) {
      // A cursor on the chain is met again before a second wrap; one that
      // is not (a region damaged outside the allocator) must not loop.
      if (wrapped) return nullptr;
      wrapped = true;
      next = first;
    }
    q = next;
    if (q == stop) return nullptr;  // every block visited once
  }
}

}  // namespace

// ---- Algorithm 0 -----------------------------------------------------------

int brp_get_alloc_alg(void* region) {
  if (region == nullptr) return -1;
  const brp_region_header* h = header(region);
  return h->init_mark == BRP_INIT_MARK ? h->alloc_alg : -1;
}

int brp_malloc_init_1(void* region, uint64_t size, int alg) {
  if (region == nullptr || size < kMinRegionSize) return -1;
  brp_region_header* h = header(region);
  if (h->init_mark == BRP_INIT_MARK) return 0;  // never reset an initialised region
  std::memset(region, 0, size);
  h->alloc_alg = alg;
  h->init_mark = BRP_INIT_MARK;
  h->region_size = size;
  return 0;
}

int brp_malloc_init2(void* region, uint64_t size) { return brp_malloc_init_1(region, size, 0); }

int brp_malloc_init3(void* region, uint64_t size) { return brp_malloc_init_1(region, size, 0); }

uint64_t brp_summary_allocation_size(void* region) {
  const brp_region_header* h = header(region);
  return kHeaderSize + h->requested_bytes + kBlockHeaderSize * (h->request_count + 1);
}

uint64_t brp_get_region_size_1(void* region) {
  if (region == nullptr) return 0;
  const brp_region_header* h = header(region);
  return h->init_mark == BRP_INIT_MARK ? h->region_size : 0;
}

void* brp_malloc_1(void* region, uint64_t size) { return brp_malloc_internal(region, size); }

void brp_free_1(void* region, void* p) {
  if (p == nullptr) return;
  if (check_block(region, p, false) != Fault::none) return;
  header_of(p)->status = kFree;
}

void brp_free_null_1(void* region, void* p) {
  if (p == nullptr) return;
  check_block(region, p, true);
  brp_block_header* b = header_of(p);
  std::memset(p, 0, b->size);
  b->status = kFree;
}

void* brp_realloc_1(void* region, void* p, uint64_t size) {
  if (p == nullptr) return brp_malloc_internal(region, size);
  if (check_block(region, p, false) != Fault::none) return nullptr;
  void* q = brp_malloc_internal(region, size);
  if (q == nullptr) return nullptr;  // the old block stays in use
  const uint64_t old = header_of(p)->size;
  std::memcpy(q, p, size < old ? size : old);
  brp_free_1(region, p);
  return q;
}

void* brp_realloc_null_1(void* region, void* p, uint64_t size) {
  // The size is taken as a signed 32-bit value; a negative one cannot be met.
  const uint64_t n = sign_extended(static_cast<int32_t>(static_cast<uint32_t>(size)));
  if (p == nullptr) {
    void* q = brp_malloc_internal(region, n);
    if (q) std::memset(q, 0, n);
    return q;
  }
  if (check_block(region, p, false) != Fault::none) return nullptr;
  void* q = brp_malloc_internal(region, n);
  if (q == nullptr) return nullptr;
  std::memset(q, 0, n);
  // Copy no more than the new block holds: n, not the caller's 64-bit size.
  const uint64_t old = header_of(p)->size;
  std::memcpy(q, p, n < old ? n : old);
  brp_free_null_1(region, p);
  return q;
}

void* brp_calloc_1(void* region, int count, int size) {
  void* q = brp_malloc_internal(region, sign_extended(product32(count, size)));
  if (q) std::memset(q, 0, header_of(q)->size);
  return q;
}

int brp_make_pointers_table_1(void* region, uint64_t count) {
  brp_region_header* h = header(region);
  if (h->pointers_table != 0) return 0;  // made once; the count is ignored
  // The table's byte size must be a positive 32-bit value: a count whose
  // product wraps would give a table smaller than its count.
  if (count > static_cast<uint64_t>(INT32_MAX) / 8) {
    h->pointers_table = 0;
    return 1;
  }
  void* t = brp_malloc_internal(region, count * 8);
  if (t == nullptr) {
    h->pointers_table = 0;
    return 1;
  }
  std::memset(t, 0, count * 8);
  h->pointers_table = reinterpret_cast<uintptr_t>(t);
  h->pointers_count = count;
  return 0;
}

// Address of slot i, or null when there is no such slot. The table must lie
// inside the region: a table read from a file cannot point reads elsewhere.
static uint8_t* pointer_slot(void* region, uint64_t i) {
  const brp_region_header* h = header(region);
  if (h->pointers_table == 0 || i >= h->pointers_count) return nullptr;
  const uint64_t t = offset_of(region, reinterpret_cast<void*>(static_cast<uintptr_t>(h->pointers_table)));
  const uint64_t end = h->region_size;
  if (t >= end || i >= (end - t) / 8) return nullptr;
  return bytes(region) + t + i * 8;
}

void* brp_get_pointer_with_number_1(void* region, uint64_t slot) {
  uint8_t* s = pointer_slot(region, slot);
  return s ? reinterpret_cast<void*>(static_cast<uintptr_t>(velk::load_le<uint64_t>(s))) : nullptr;
}

void brp_set_pointer_to_number_1(void* region, uint64_t slot, void* value) {
  uint8_t* s = pointer_slot(region, slot);
  if (s) velk::store_le<uint64_t>(s, reinterpret_cast<uintptr_t>(value));
}

char* brp_strdup(void* region, const char* s) {
  const size_t len = std::strlen(s);
  if (len >= static_cast<size_t>(INT_MAX)) return nullptr;  // no region holds it
  auto* q = static_cast<char*>(brp_calloc(region, static_cast<int>(len + 1), 1));
  if (q) std::memcpy(q, s, len + 1);
  return q;
}

char* brp_strndup(void* region, const char* s, size_t max_len) {
  const size_t len = strnlen(s, max_len);
  if (len >= static_cast<size_t>(INT_MAX)) return nullptr;
  auto* q = static_cast<char*>(brp_calloc(region, static_cast<int>(len + 1), 1));
  if (q) std::memcpy(q, s, len);  // the NUL comes from the zero fill
  return q;
}

void* brp_dup(void* region, const void* src, size_t len) {
  // A length that does not fit an int would be cut by the int count and the
  // copy would overrun the block.
  if (len > static_cast<size_t>(INT_MAX)) return nullptr;
  void* q = brp_calloc(region, static_cast<int>(len), 1);
  if (q && len) std::memcpy(q, src, len);
  return q;
}

namespace velk::region {

bool fits(const void* region, uint64_t size) {
  if (region == nullptr || size < kMinRegionSize) return false;
  void* r = const_cast<void*>(region);
  const brp_region_header* h = header(r);
  if (h->init_mark != BRP_INIT_MARK || h->alloc_alg != 0 || h->region_size != size) return false;
  if (h->pointers_table == 0) return true;
  const uint64_t t = offset_of(r, reinterpret_cast<void*>(static_cast<uintptr_t>(h->pointers_table)));
  if (t < kHeaderSize + kBlockHeaderSize || t > size) return false;
  return h->pointers_count <= (size - t) / 8;
}

}  // namespace velk::region
