// The current script: its normalised name, its length and the raw pointer the
// host passed (declared in include/velk/script.h, defined in script.cpp).
// The choice of its white-list entry (velk_set_cur_php_fname) joins it with
// the rule database and lives there (ruledb/whitelist.cpp).
//
// Invariant: velk_cur_php_fname is always NUL-terminated within its
// VELK_PATH_MAX bytes and velk_cur_php_fname_len equals its strlen, so the
// checks may read velk_cur_php_fname_len bytes without measuring.
#pragma once

#include <cstddef>

#include "include/velk/script.h"

// Characters kept of a script name; longer names are cut here.
inline constexpr size_t velk_script_name_max = VELK_PATH_MAX - 1;

// What velk_take_cur_php_fname did with the current script.
enum class velk_script_change {
  kept,     // nothing changed (a placeholder without force, the same name)
  cleared,  // no script is current any more
  set,      // name (cut and normalised) is the current script
};

// Takes name as the current script, with the rules of
// velk_set_cur_php_fname for a null name, a placeholder and force; the
// white-list entry is the caller's to choose.
velk_script_change velk_take_cur_php_fname(const char* name, int force);

// "The directory of the current script" in its two uses, both at most 4095
// characters and terminated:
//  - or_root: against which its calls' path parameters are resolved for the
//    target and exclude checks: the name up to its last '/' (empty for a
//    name directly under the root), or "/" for a name without '/';
//  - or_empty: the base of the empty-file query, against which a relative
//    name stays relative: the same, but empty for a name without '/'.
void velk_cur_script_dir_or_root(char (&dir)[VELK_PATH_MAX]);
void velk_cur_script_dir_or_empty(char (&dir)[VELK_PATH_MAX]);
