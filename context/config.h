// Internal configuration, checked environment reading, switches and the path
// of the rule database in use (interface in include/velk/script.h).
//
// State owned here, process-wide, used by the thread that runs the request:
//   velk_internal_config   key -> value text; each value is stored as the
//                          text's bytes with their terminator (value size =
//                          length + 1), so map_get_ yields the text itself
//   velk_test_env_flag     always 0 (see velk_check_test_enabled)
//   velk_exclude_list_opt  the exclusion check runs only while non-zero
//   velk_current_db_path   written only by velk_set_current_db_path
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/velk/containers.h"
#include "include/velk/script.h"

// Longest piece of a configuration line taken at once; a longer line is read
// as several pieces of at most this many characters.
inline constexpr size_t velk_config_line_max = 29999;

extern map_core velk_internal_config;
extern int32_t velk_test_env_flag;
extern int32_t velk_exclude_list_opt;
extern char velk_current_db_path[VELK_PATH_MAX];

// Records path as the rule database in use: cut at 4095 characters, the rest
// of the buffer zero. The one writer of velk_current_db_path; both database
// forms' loaders call it.
void velk_set_current_db_path(const char* path);
