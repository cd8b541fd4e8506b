// The current script: its normalised name, its length and the raw pointer the
// host passed (declared in include/velk/script.h, defined in script.cpp),
// and the choice of its white-list entry (velk_cur_script_wl, owned by the
// white-list in ruledb/whitelist.h).
//
// Invariant: velk_cur_php_fname is always NUL-terminated within its
// VELK_PATH_MAX bytes and velk_cur_php_fname_len equals its strlen, so the
// checks may read velk_cur_php_fname_len bytes without measuring.
#pragma once

#include <cstddef>

#include "include/velk/script.h"

// Characters kept of a script name; longer names are cut here.
inline constexpr size_t velk_script_name_max = VELK_PATH_MAX - 1;
