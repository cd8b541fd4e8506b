// The fixed part of a compiled PCRE pattern as the library lays it out on a
// 64-bit host, and the one check every loader runs on a pattern image taken
// from a file before handing it to pcre_exec.
//
//   OFFSET  SIZE  FIELD
//        0     4  magic number "PCRE" in this machine's byte order
//        4    44  size, options, flags, limits, characters, counts (read
//                 through pcre_fullinfo, never directly)
//       48     8  character tables address (null unless compiled with
//                 tables of the builder's own, which cannot survive a file)
//       56     8  reserved
//       64     …  name table, then the code, ending with the end opcode
//
// The compiled code itself is trusted once its header is sound: the library
// offers no way to verify it, and rule files come from the installer.
#pragma once

#include <cstddef>
#include <cstdint>

struct [[gnu::packed]] velk_pcre_head {
  uint32_t magic;
  uint8_t fields[44];
  uint64_t tables;
  uint64_t reserved;
};
static_assert(offsetof(velk_pcre_head, magic) == 0);
static_assert(offsetof(velk_pcre_head, fields) == 4);
static_assert(offsetof(velk_pcre_head, tables) == 48);
static_assert(offsetof(velk_pcre_head, reserved) == 56);
static_assert(sizeof(velk_pcre_head) == 64);

// Bytes of the study block pcre_study builds: size, flags, a 256-bit start
// map and the minimum subject length.
constexpr size_t velk_pcre_study_bytes = 44;

// The magic number of a compiled pattern in this machine's byte order.
constexpr uint32_t velk_pcre_magic = 0x50435245;

// True when the avail bytes at image start with a compiled pattern of this
// machine's byte order and mode whose recorded size fits avail, whose name
// table and code start lie inside it, that carries no tables address and
// whose highest back reference names an existing group. *size (may be null)
// receives the recorded size.
bool velk_pcre_image_ok(const void* image, size_t avail, size_t* size);
