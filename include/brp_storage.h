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
