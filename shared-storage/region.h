// Region allocator: internal interface shared by the allocator, the
// inspection views and the dump code.
//
// A region is caller-owned memory laid out as a brp_region_header followed by
// a gapless chain of blocks (brp_block_header + data), see brp_storage.h. The
// module keeps no state of its own: everything lives in the region.
//
// Block walks follow the successor rule: the block after the one at header h
// starts at n = h + 11 + size, and exists only when n lies inside the region
// with at least 12 bytes left and carries the mark "BR". A size that would
// carry n past the region's end (or wrap it around) has no successor, so every
// walk moves strictly forward and ends, whatever the region holds.
#pragma once

#include <cstdint>

#include "include/brp_storage.h"

namespace velk::region {

inline constexpr uint64_t kHeaderSize = sizeof(brp_region_header);  // 56
inline constexpr uint64_t kBlockHeaderSize = sizeof(brp_block_header);  // 11
// Smallest region: header, one block header and one data byte.
inline constexpr uint64_t kMinRegionSize = kHeaderSize + kBlockHeaderSize + 1;  // 68
inline constexpr char kInUse = 'U';
inline constexpr char kFree = 'F';

inline brp_region_header* header(void* region) { return static_cast<brp_region_header*>(region); }
inline uint8_t* bytes(void* region) { return static_cast<uint8_t*>(region); }

inline bool has_mark(const void* at) {
  const auto* b = static_cast<const uint8_t*>(at);
  return b[0] == 'B' && b[1] == 'R';
}

inline brp_block_header* block_at(void* region, uint64_t offset) {
  return reinterpret_cast<brp_block_header*>(bytes(region) + offset);
}

inline brp_block_header* first_block(void* region) { return block_at(region, kHeaderSize); }

inline uint8_t* data_of(brp_block_header* b) { return reinterpret_cast<uint8_t*>(b) + kBlockHeaderSize; }

// Offset of an address from the region's first byte, computed on integers so
// that pointers from outside the region give a defined (huge) value.
inline uint64_t offset_of(void* region, const void* at) {
  return reinterpret_cast<uintptr_t>(at) - reinterpret_cast<uintptr_t>(region);
}

// The block after b by the successor rule, or null when b is the last one.
inline brp_block_header* successor(void* region, brp_block_header* b) {
  const uint64_t end = header(region)->region_size;
  const uint64_t h = offset_of(region, b);
  const uint64_t size = b->size;
  if (h >= end || size >= end) return nullptr;
  const uint64_t n = h + kBlockHeaderSize + size;
  if (n >= end || end - n < kBlockHeaderSize + 1) return nullptr;
  if (!has_mark(bytes(region) + n)) return nullptr;
  return block_at(region, n);
}

// True when region holds a header initialised for algorithm 0 that describes
// exactly `size` bytes and, if it has a pointer table, a table that lies
// wholly inside the block area. Loaders of restored or mapped regions call
// this once before reading the pointer table of a region read from a file.
bool fits(const void* region, uint64_t size);

}  // namespace velk::region
