/* velk/whitelist.h - part of the engine interface; include <velk_engine.h>.
 *
 * The rules white-list: per PHP script name, the rule ids that must not fire
 * for that script, and the ids that must not fire anywhere (the global
 * entry). A white-list file is read into a pointer-valued string map keyed
 * by script name; each value is the address of the script's entry inside
 * the engine's file buffer:
 *
 *   API version 3: an array of 32 u32 rule ids, 0 marking an empty place;
 *   API version 4: one count byte n, directly followed (unaligned) by n u32
 *                  rule ids.
 *
 * The ids of every entry are sorted largest first. Entries stay valid only
 * until the next white-list file is read or the buffer is released: a caller
 * empties a map (velk_free_rules_whitelist) before reading another file into
 * the buffer. None of these functions reports an error; only the echo of
 * velk_read_whitelist_from_file2 writes anything. */
#ifndef VELK_WHITELIST_H
#define VELK_WHITELIST_H

#include "export.h"
#include "containers.h"

VELK_EXTERN_C_BEGIN

/* The current script's entry, chosen by velk_set_cur_php_fname (velk/script.h)
 * from a white-list map; NULL when the script has none. Releasing a heap
 * buffer resets it to NULL, since it pointed into the buffer. Reading a
 * white-list file into the buffer does too, except that an entry that was set
 * is chosen again for the current script name from the map just filled. */
VELK_API extern const unsigned char *velk_cur_script_wl;

/* Reads the white-list file at path into map (values: entry addresses). When
 * fd is 0 or more, also writes a YAML-like echo of the file to that
 * descriptor: "---", "# API_VER: <v>", per record either "\"<name>\": []" or
 * "\"<name>\":", a padding line and one "- <id>" line per id in file order,
 * then "...". A missing, unreadable, empty or unknown-version file leaves the
 * map as it was. Records whose name has no terminator inside its field are
 * skipped (not stored, not echoed). */
VELK_API void velk_read_whitelist_from_file2(velk_map_ptr *map, const char *path, int fd);

/* The same reading without any echo. */
VELK_API void velk_read_whitelist_from_file(velk_map_ptr *map, const char *path);

/* Empties map (a NULL map is ignored) and forgets the global entry. The
 * current script's entry is left alone: velk_set_cur_php_fname chooses it
 * again with every new script name. */
VELK_API void velk_free_rules_whitelist(velk_map_ptr *map);

/* Gives a heap file buffer back (the buffer becomes the static one of 100000
 * bytes again) and forgets the global and the current script's entries.
 * Maps filled from it must have been emptied before. */
VELK_API void velk_free_wl_buffer(void);

/* 1 when rule_id is white-listed for the current script (its entry, or the
 * global entry), else 0. Governed by the API version of the file read last:
 * with a version other than 3 and 4 nothing is white-listed. */
VELK_API int32_t velk_is_file_white_listed(uint32_t rule_id);

/* qsort ordering of two u32 ids, largest first: 1 when *a < *b, -1 when
 * *a > *b, 0 when equal. The ids may lie at any byte. */
VELK_API int velk_wl_item_comp(const void *a, const void *b);

/* ---- The current script's entry ------------------------------------------ */

/* Makes name the current script and chooses its white-list entry
 * (velk_cur_script_wl, velk/whitelist.h) from wl_map, or, when wl_map is
 * NULL, from the white-list map of the loaded rule database.
 *   - NULL name: clears the script and its entry.
 *   - A name starting with '[' is a placeholder: with force 0 nothing
 *     changes; otherwise a set script is cleared.
 *   - With force 0, the name equal to the stored one changes nothing.
 * The name is cut at 4095 characters and normalised
 * (velk_extract_correct_php_script_name). */
VELK_API void velk_set_cur_php_fname(const char *name, velk_map_ptr *wl_map, int force);

VELK_EXTERN_C_END

#endif
