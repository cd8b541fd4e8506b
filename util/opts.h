// The options directory: the root under which every installed rule file lies.
//
// Production builds keep the compiled-in default ("/usr/share/velk-php-opts/"
// unless the build sets VELK_OPTS_DIR). Only tests and the demo point it
// elsewhere, through velk_set_opts_dir; no environment variable or exported
// call changes it.
#pragma once

#include "include/velk/export.h"

// Root of the installed files, always ending in '/'.
extern char velk_opts_dir[VELK_PATH_MAX];

// Writes velk_opts_dir followed by rel into out (VELK_PATH_MAX bytes).
// Returns 0, or -1 when the result would not fit (out then holds "").
int velk_opts_path(char* out, const char* rel);

// Test seam: replace the root (a '/' is appended when missing). Not exported.
void velk_set_opts_dir(const char* dir);
