// Twin-region builder (see twin_region.h).

#include "rulewriter/twin_region.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "include/brp_storage.h"

namespace velk::rw {

namespace {

// Holds two zero-filled copies of one region and dumps them as a pair. The constructor allocates
// and initialises both, build() fills them and ends in check_agreement(), and the dump methods
// then hand both copies to the dump writer. Dumping does not repeat the agreement check, so
// build() has to finish first.
void* make_region(uint64_t size) {
  void* p = std::calloc(1, size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

uint64_t cursor_offset(void* region) {
  const auto* h = static_cast<const brp_region_header*>(region);
  // The cursor is an absolute address; only its offset can match between the copies. 0 means
  // nothing has been allocated yet.
  return h->next_elem ? h->next_elem - reinterpret_cast<uintptr_t>(region) : 0;
}

}  // namespace

TwinRegion::TwinRegion(uint64_t size) : size_(size) {
  // The smallest region holds its header, one block header and one byte.
  const uint64_t smallest = sizeof(brp_region_header) + sizeof(brp_block_header) + 1;
  if (size < smallest || size >= (uint64_t{1} << 31)) throw std::invalid_argument("TwinRegion: region size out of range");
  primary_.reset(make_region(size));
  twin_.reset(make_region(size));
  // Initialisation skips a region that already carries the init mark, so it depends on the zero
  // fill from make_region.
  if (brp_malloc_init2(primary(), size) != 0 || brp_malloc_init2(twin(), size) != 0)
    throw std::logic_error("TwinRegion: region initialisation failed");
}

void* TwinRegion::root() const { return brp_get_pointer_with_number_1(primary(), 0); }

void TwinRegion::check_agreement() const {
  const auto* a = static_cast<const brp_region_header*>(primary());
  const auto* b = static_cast<const brp_region_header*>(twin());
  if (a->requested_bytes != b->requested_bytes || a->request_count != b->request_count ||
      a->pointers_count != b->pointers_count || cursor_offset(primary()) != cursor_offset(twin()))
    throw std::logic_error("TwinRegion: the build function is not deterministic");
}

int TwinRegion::dump(const std::string& path) const {
  return brp_dump_area(primary(), twin(), path.c_str(), BRP_SCRAMBLE_KEY);
}

int TwinRegion::dump_with_mapped(const std::string& rules_path, const std::string& mapped_path) const {
  if (dump(rules_path) != 0) return -1;
  // The mapped dump is built from the file just written, so the region dump has to succeed first.
  return brp_create_mmap_dump(rules_path.c_str(), mapped_path.c_str());
}

}  // namespace velk::rw
