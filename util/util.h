// Utilities: textual path resolution, trimming, integer formatting, bounded
// appending, a prefix test and a cheap mapped-address test.
//
// The interface lies in include/velk/util.h (exported). This module stands on
// nothing but the system library; every other module may use it.
//
// State: only velk_is_valid_ptr keeps any (the page size and the range of
// pages known to be mapped, process-wide, growing only, updated without a
// lock; see memory.cpp).
//
// Over-long paths: velk_resolve_path fails (NULL, empty out) rather than cut
// its result, because a cut path names another file and the callers compare
// paths against rules. velk_realpath_local keeps the joined base/path text
// within 4095 characters before normalising it, as its callers expect.
#pragma once

#include "include/velk/util.h"

// Characters a path may hold in a VELK_PATH_MAX buffer.
inline constexpr size_t velk_path_chars = VELK_PATH_MAX - 1;
