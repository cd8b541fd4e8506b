// Rules white-list file: its byte layout, the file buffer and the entries
// that point into it.
//
// File layout (little-endian, no padding anywhere):
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  u32 API version: 3 or 4; any other value: nothing is read
//        4     …  records of that version, back to back, to the end of file
//
//   Version 3 record, exactly 4228 bytes; the file size minus 4 must be a
//   positive multiple of it, else no record is read:
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  reserved
//        4  4096  script name, NUL-terminated inside the field; "" = global
//     4100   128  32 u32 rule ids, 0 marking an empty place
//
//   Version 4 record, variable length:
//
//   OFFSET  SIZE  DESCRIPTION
//        0     2  u16 L, length of the name field
//        2     L  script name, NUL-terminated inside these L bytes
//      2+L     1  u8 n, number of rule ids
//      3+L   4·n  n u32 rule ids
//
//   Parsing a version-4 file stops, without error, at the first record whose
//   name would start at or past the end of the data, whose count byte or
//   first id position would, or whose ids would run past it. A record that
//   ends exactly at the end is the last one.
//
// Entries (what map values and the global entry point to) lie inside the
// file buffer: version 3, the record's id array; version 4, its count byte.
// Their ids are sorted in place, largest first, so the buffer no longer
// equals the file after a read.
//
// Names without a terminator inside their field (conforming files always
// have one) make the reader skip that record: it is neither echoed nor
// stored, and reading goes on with the next record. Cutting the name instead
// would white-list rules for a script the file does not name.
//
// The buffer starts as a static area of 100000 bytes. A file of at least the
// current capacity moves it to a heap block of exactly the file's size; the
// new block is allocated before the old one is given back, so when it cannot
// be allocated the white-list stays as it was.
//
// Every read that puts a file's bytes into the buffer also resets the global
// entry and the current script's entry: both pointed into the former content,
// and a search through a stale entry would read ids (and, for version 4, a
// count) that belong to another record, possibly past the buffer's end. A
// script entry that was set is then chosen again, for the current script
// name, from the map just filled, so that reloading the rules does not drop
// the script's white-list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/velk/whitelist.h"

// ---- File layout -----------------------------------------------------------

struct [[gnu::packed]] velk_wl_file_header {
  uint32_t api_ver;
};
static_assert(offsetof(velk_wl_file_header, api_ver) == 0);
static_assert(sizeof(velk_wl_file_header) == 4);

inline constexpr uint32_t velk_wl_v3_name_size = 4096;
inline constexpr uint32_t velk_wl_v3_id_count = 32;

struct [[gnu::packed]] velk_wl_v3_record {
  uint32_t reserved;
  char name[velk_wl_v3_name_size];
  uint32_t ids[velk_wl_v3_id_count];
};
static_assert(offsetof(velk_wl_v3_record, reserved) == 0);
static_assert(offsetof(velk_wl_v3_record, name) == 4);
static_assert(offsetof(velk_wl_v3_record, ids) == 4100);
static_assert(sizeof(velk_wl_v3_record) == 4228);

// Fixed head of a version-4 record; the name field follows, then the count
// byte and the ids.
struct [[gnu::packed]] velk_wl_v4_head {
  uint16_t name_len;
};
static_assert(offsetof(velk_wl_v4_head, name_len) == 0);
static_assert(sizeof(velk_wl_v4_head) == 2);

inline constexpr uint32_t velk_wl_v4_count_size = 1;
inline constexpr uint32_t velk_wl_id_size = sizeof(uint32_t);

inline constexpr uint32_t velk_wl_version_3 = 3;
inline constexpr uint32_t velk_wl_version_4 = 4;

// ---- State -----------------------------------------------------------------

// Size of the static file buffer, and the capacity the buffer starts with.
inline constexpr size_t velk_wl_static_capacity = 100000;

// Holds the whole file last read: the static area or a heap block.
extern unsigned char* velk_wl_buffer;
// Bytes usable in velk_wl_buffer.
extern size_t velk_wl_capacity;
// API version of the file last read (whatever value it had); 3 at start.
extern uint32_t velk_wl_api_ver;
// The global entry: ids white-listed for every script; null when none. Only
// set while null, so the first empty-named record of a file with a non-zero
// id wins; later ones go into the map under the empty name.
extern const unsigned char* velk_wl_global;
// velk_cur_script_wl (the current script's entry) is declared in
// include/velk/whitelist.h and defined in whitelist.cpp.

// True while the buffer is the static area (tests).
bool velk_wl_buffer_is_static();

// Test seam: the allocator behind a larger buffer (malloc by default), so
// that tests reach the path where it fails. Not exported.
extern void* (*velk_wl_alloc)(size_t size);
