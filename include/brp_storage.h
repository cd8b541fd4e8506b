/* brp_storage.h - storage interface for programs that build rule files.
 *
 * A region is one contiguous block of caller-owned memory managed as a heap
 * of its own (56-byte header, chained 11-byte block headers, no alignment).
 * Its pointer table holds root pointers by number. A region can be written as
 * a scrambled, checksummed, relocatable dump file, restored at any address
 * into a calloc'd block, or turned into a mapped dump that loads in place at
 * one fixed address.
 *
 * Every front end checks that the region was initialised for algorithm 0 and
 * otherwise writes a fixed message to standard error and returns its failure
 * value. The _1 functions are the one allocation algorithm behind them. */
#ifndef BRP_STORAGE_H
#define BRP_STORAGE_H

#include "velk/export.h"

VELK_EXTERN_C_BEGIN

/* The one-byte scramble key of every region dump file this system writes and
 * reads; the mapped-dump builder has it built in. */
#define BRP_SCRAMBLE_KEY 0x5A

/* ---- Byte layouts -------------------------------------------------------
 * A region is dumped byte for byte, so these records are part of the dump
 * file formats. Every multi-byte field is little-endian and may lie at any
 * byte offset: access fields through the packed record (or memcpy), never
 * through an aligned pointer to a member. Address fields hold the absolute
 * address of a place inside the same region, stored as a 64-bit value. */

/* Region header, at the region's first byte.
 *
 *   OFFSET SIZE FIELD
 *        0    4 alloc_alg        allocation algorithm; 0 selects the _1 functions
 *        4    4 init_mark        BRP_INIT_MARK once initialised
 *        8    8 region_size      whole region in bytes, header included (>= 68)
 *       16    8 next_elem        block header where the next-fit search starts, or 0
 *       24    8 pointers_table   first slot of the pointer table, or 0
 *       32    8 requested_bytes  sum of the sizes of every allocation request
 *       40    8 request_count    number of allocation requests
 *       48    8 pointers_count   number of slots in the pointer table
 *
 * Blocks follow from offset 56 without gaps: header, then `size` data bytes. */
typedef struct VELK_PACKED brp_region_header {
  int32_t alloc_alg;
  uint32_t init_mark;
  uint64_t region_size;
  uint64_t next_elem;
  uint64_t pointers_table;
  uint64_t requested_bytes;
  uint64_t request_count;
  uint64_t pointers_count;
} brp_region_header;

#define BRP_INIT_MARK 12345u

VELK_STATIC_ASSERT(offsetof(brp_region_header, alloc_alg) == 0, "alloc_alg");
VELK_STATIC_ASSERT(offsetof(brp_region_header, init_mark) == 4, "init_mark");
VELK_STATIC_ASSERT(offsetof(brp_region_header, region_size) == 8, "region_size");
VELK_STATIC_ASSERT(offsetof(brp_region_header, next_elem) == 16, "next_elem");
VELK_STATIC_ASSERT(offsetof(brp_region_header, pointers_table) == 24, "pointers_table");
VELK_STATIC_ASSERT(offsetof(brp_region_header, requested_bytes) == 32, "requested_bytes");
VELK_STATIC_ASSERT(offsetof(brp_region_header, request_count) == 40, "request_count");
VELK_STATIC_ASSERT(offsetof(brp_region_header, pointers_count) == 48, "pointers_count");
VELK_STATIC_ASSERT(sizeof(brp_region_header) == 56, "region header is 56 bytes");

/* Block header, immediately followed by the block's data.
 *
 *   OFFSET SIZE FIELD
 *        0    2 mark     "BR"
 *        2    8 size     data bytes after the header
 *       10    1 status   'U' in use, 'F' free */
typedef struct VELK_PACKED brp_block_header {
  char mark[2];
  uint64_t size;
  char status;
} brp_block_header;

VELK_STATIC_ASSERT(offsetof(brp_block_header, mark) == 0, "mark");
VELK_STATIC_ASSERT(offsetof(brp_block_header, size) == 2, "size");
VELK_STATIC_ASSERT(offsetof(brp_block_header, status) == 10, "status");
VELK_STATIC_ASSERT(sizeof(brp_block_header) == 11, "block header is 11 bytes");

/* Relocation record of a region dump file: the 8-byte word at word_offset
 * holds a pointer to target_offset (both from the region's first byte). */
typedef struct VELK_PACKED brp_relocation {
  uint64_t word_offset;
  uint64_t target_offset;
} brp_relocation;

VELK_STATIC_ASSERT(offsetof(brp_relocation, word_offset) == 0, "word_offset");
VELK_STATIC_ASSERT(offsetof(brp_relocation, target_offset) == 8, "target_offset");
VELK_STATIC_ASSERT(sizeof(brp_relocation) == 16, "relocation record is 16 bytes");

/* ---- Initialisation and queries ---------------------------------------- */
VELK_API int brp_get_alloc_alg(void *region);
VELK_API int brp_malloc_init_1(void *region, uint64_t size, int alg);
VELK_API int brp_malloc_init2(void *region, uint64_t size);
VELK_API int brp_malloc_init3(void *region, uint64_t size);
VELK_API uint64_t brp_summary_allocation_size(void *region);
VELK_API uint64_t brp_get_region_size(void *region);
VELK_API uint64_t brp_get_region_size_1(void *region);

/* ---- Allocation -------------------------------------------------------- */
VELK_API void *brp_malloc(void *region, uint64_t size);
VELK_API void *brp_malloc_1(void *region, uint64_t size);
VELK_API void brp_free(void *region, void *p);
VELK_API void brp_free_1(void *region, void *p);
VELK_API void *brp_realloc(void *region, void *p, uint64_t size);
VELK_API void *brp_realloc_1(void *region, void *p, uint64_t size);
VELK_API void *brp_calloc(void *region, int count, int size);
VELK_API void *brp_calloc_1(void *region, int count, int size);
VELK_API void brp_free_null(void *region, void *p);
VELK_API void brp_free_null_1(void *region, void *p);
VELK_API void *brp_realloc_null(void *region, void *p, uint64_t size);
VELK_API void *brp_realloc_null_1(void *region, void *p, uint64_t size);
VELK_API char *brp_strdup(void *region, const char *s);
VELK_API char *brp_strndup(void *region, const char *s, size_t max_len);
VELK_API void *brp_dup(void *region, const void *src, size_t len);

/* ---- Pointer table ----------------------------------------------------- */
VELK_API int brp_make_pointers_table(void *region, uint64_t count);
VELK_API int brp_make_pointers_table_1(void *region, uint64_t count);
VELK_API void *brp_get_pointer_with_number(void *region, uint64_t slot);
VELK_API void *brp_get_pointer_with_number_1(void *region, uint64_t slot);
VELK_API void brp_set_pointer_to_number(void *region, uint64_t slot, void *value);
VELK_API void brp_set_pointer_to_number_1(void *region, uint64_t slot, void *value);

/* ---- Inspection -------------------------------------------------------- */
VELK_API void *brp_get_next_region_info(void *region, void *p, void **header_slot);
VELK_API void *brp_get_next_region_info_1(void *region, void *p, void **header_slot);
VELK_API void brp_return_allocation_picture(void *region, char *buf, uint64_t len);
VELK_API void brp_return_allocation_picture_1(void *region, char *buf, uint64_t len);
VELK_API void *brp_get_next_elem(void *region);
VELK_API void *brp_get_next_elem_1(void *region);
VELK_API uint64_t brp_get_free(void *region);
VELK_API uint64_t brp_get_free_1(void *region);
VELK_API uint64_t brp_get_inuse(void *region);
VELK_API uint64_t brp_get_inuse_1(void *region);
VELK_API void brp_return_allocation_stdout(void *region);
VELK_API void brp_return_allocation_stdout_1(void *region);

/* ---- Region dump file -------------------------------------------------- */
VELK_API int brp_dump_area(void *region, void *twin, const char *path, int key);
VELK_API void *brp_restore_dump(const char *path, char key);

/* ---- Mapped dump file -------------------------------------------------- */
VELK_API int brp_create_mmap_dump(const char *src_path, const char *dst_path);
VELK_API void *brp_restore_mmap_dump(const char *path, void (**release)(void *));
VELK_API void mmapdumpfile_free(void *region);

VELK_EXTERN_C_END

#endif
