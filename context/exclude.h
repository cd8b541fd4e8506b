// The exclude-list image: the file "pd-combined-compiled" of the options
// directory, one compiled PCRE pattern in the library's saved form, taken
// into memory whole and handed by the exclusion check to pcre_exec without
// study data and without any byte-order fix (interface in
// include/velk/script.h).
//
// State owned here, process-wide:
//   velk_exclude_list        the image, or null (no exclusion check runs)
//   velk_exclude_list_size   its size in bytes, 0 without an image
//   velk_exclude_list_mtime  modification time of the file when it was last
//                            taken, in nanoseconds since the epoch; 0 at start
//
// The file is produced outside this system and is validated once, when it
// is taken: the image must hold the fixed header of a compiled pattern, carry
// the library's magic number in this machine's byte order, and be at least as
// large as the size the pattern records for itself, so that matching never
// reads past the image.
#pragma once

#include <pcre.h>

#include <cstddef>
#include <cstdint>

#include "include/velk/script.h"

// Name of the file under the options directory.
inline constexpr const char* velk_exclude_list_file = "pd-combined-compiled";

extern pcre* velk_exclude_list;
extern size_t velk_exclude_list_size;
extern int64_t velk_exclude_list_mtime;
