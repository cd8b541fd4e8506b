// Region dump files: internal interface of the dump writer, the dump reader
// and the mapped-dump builder and loader.
//
// Region dump file (".rules", ".srule", "autorules.slist"):
//
//   OFFSET     SIZE       FIELD
//        0        1       magic            kDumpMagic (28)
//        1        8       region size      bytes in the data section; never 0
//        9        4       checksum         dump checksum of the plain region; never 0
//       13        8       relocation count N
//       21   16 x N       relocations      brp_relocation records, by word offset
//   21+16N  region size   data             region bytes, scrambled
//
// Mapped dump file (".rulesdump", ...): the same region already descrambled,
// verified and relocated for one address, behind a 32-byte header:
//
//   OFFSET  SIZE  FIELD
//        0     4  magic        kDumpMagic; written last by the builder
//        4     4  padding      never read
//        8     8  mmap_ptr     address the file must be mapped at; never 0
//       16     8  header_size  kMappedHeaderSize
//       24     8  data_size    region size
//       32   ...  data         region bytes; pointers hold mmap_ptr + 32 + target
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/brp_storage.h"

namespace velk::dump {

struct [[gnu::packed]] FileHeader {
  uint8_t magic;
  uint64_t region_size;
  uint32_t checksum;
  uint64_t relocation_count;
};
static_assert(offsetof(FileHeader, magic) == 0);
static_assert(offsetof(FileHeader, region_size) == 1);
static_assert(offsetof(FileHeader, checksum) == 9);
static_assert(offsetof(FileHeader, relocation_count) == 13);
static_assert(sizeof(FileHeader) == 21);

struct [[gnu::packed]] MappedHeader {
  uint32_t magic;
  uint32_t padding;
  uint64_t mmap_ptr;
  uint64_t header_size;
  uint64_t data_size;
};
static_assert(offsetof(MappedHeader, magic) == 0);
static_assert(offsetof(MappedHeader, padding) == 4);
static_assert(offsetof(MappedHeader, mmap_ptr) == 8);
static_assert(offsetof(MappedHeader, header_size) == 16);
static_assert(offsetof(MappedHeader, data_size) == 24);
static_assert(sizeof(MappedHeader) == 32);

inline constexpr uint8_t kDumpMagic = 28;
inline constexpr uint64_t kMappedHeaderSize = sizeof(MappedHeader);
// Regions are below 2^31 bytes; a larger one is never restored or mapped.
inline constexpr uint64_t kMaxRegionSize = uint64_t{1} << 31;

// ---- Readers that also report the region's size ----------------------------
// brp_restore_dump and brp_restore_mmap_dump, returning in *size (when not
// null) the number of bytes the returned region spans. The header inside a
// region read from a file is untrusted: loaders pass this size to
// velk::region::fits before they read the region's pointer table.
void* restore_dump(const char* path, uint8_t key, uint64_t* size);
void* restore_mmap_dump(const char* path, void (**release)(void*), uint64_t* size);

// ---- Dump checksum ---------------------------------------------------------
// CRC-32, polynomial 0x04C11DB7, most significant bit first, initial value
// 0, no final XOR ("123456789" gives 0x89A1897F).

// Reference form: one table lookup per byte. Continues from `crc`.
uint32_t checksum_bytewise(uint32_t crc, const void* data, size_t n);
// Same value, computed as fast as the processor allows (carry-less multiply
// folding when available, slicing by eight otherwise). Continues from `crc`.
uint32_t checksum(uint32_t crc, const void* data, size_t n);

// ---- Dump scramble ---------------------------------------------------------
// c[0] = p[0]^K, c[1] = p[1]^K, c[i] = p[i]^c[i-1]^c[i-2]^K for i >= 2.

// Scrambles plain bytes p[pos .. pos+n) into out. prev1 and prev2 carry the
// stored bytes c[pos-1] and c[pos-2] in and out (their values are ignored
// for positions below 2). out must not overlap in.
void scramble(const uint8_t* in, uint8_t* out, size_t n, uint64_t pos, uint8_t key, uint8_t* prev1, uint8_t* prev2);

// Descrambles, in place, the stored bytes buf[0 .. n) that sit at region
// position pos; prev1 and prev2 are the stored bytes c[pos-1] and c[pos-2]
// (ignored below position 2). Works from the last byte down, so every
// stored byte is read before it is overwritten.
void descramble(uint8_t* buf, size_t n, uint64_t pos, uint8_t key, uint8_t prev1, uint8_t prev2);

// ---- Shared reading steps --------------------------------------------------

// Reads n bytes at file offset `at`, retrying interrupted and partial reads;
// returns how many bytes were read before the end of the file or an error.
size_t read_at(int fd, void* buf, size_t n, uint64_t at);

// File offset of the data section of a dump with n relocation records.
inline uint64_t data_offset(uint64_t n) { return sizeof(FileHeader) + sizeof(brp_relocation) * n; }

// Reads and checks the 21-byte header of a region dump file: magic 28, a
// region size from 1 to below 2^31, a non-zero checksum, a relocation count
// whose records end at a representable file offset, and a file long enough
// to hold those records and the whole data section.
bool read_file_header(int fd, FileHeader* out);

// Reads the region of the dump whose header is h into buf (region size
// bytes): up to region-size bytes of the data section, the rest (should the
// file shrink after its header was checked) zero-filled;
// descrambles everything; verifies the checksum of the plain bytes; stores,
// for every relocation record, the 64-bit value base + target offset at
// buf + word offset. Returns false, with buf in an unspecified state, when
// no data byte could be read, the checksum differs, a record is short, or a
// record's word would not lie wholly inside buf or its target is not below
// the region size.
//
// One pass in cache-sized blocks: each block is read, descrambled,
// checksummed and then relocated (the records whose words it completes)
// while it is hot. Relocating before the whole checksum is known changes no
// result: on a mismatch the caller discards the buffer (the restore frees
// it, the mapped-dump builder leaves its file without the magic). `zeroed`
// says buf is already all zeros (a fresh calloc block), so bytes the file
// lacks need no zero fill.
bool read_region(int fd, const FileHeader& h, uint8_t* buf, uint8_t key, bool zeroed, uint64_t base);

}  // namespace velk::dump
