// The options directory: the root under which every installed rule file lies.
//
// Production builds keep the compiled-in default ("/usr/share/velk-php-opts/"
// unless the build sets VELK_OPTS_DIR). Only tests and the demo point it
// elsewhere, through velk_set_opts_dir; no environment variable or exported
// call changes it.
//
// Generations. The installer writes each rule set whole into a directory of
// its own, "generations/<id>/", and makes it live by renaming one symbolic
// link, "current" -> "generations/<id>", over the last. Every file of one
// load (main database, white-lists, script list, per-script rules opened
// later, exclude list) must come from one set, so a load reads the link
// once, at its start (velk_resolve_set_dir), and takes every file under
// the directory it names, whatever the link says by the time it opens
// them. A root without the link is an installation laid out by an earlier
// installer, its files directly in the root; it loads as it always did.
// Only the lock file and the link itself lie in the root in both layouts.
#pragma once

#include "include/velk/export.h"

// Root of the installed files, always ending in '/'.
extern char velk_opts_dir[VELK_PATH_MAX];

// Directory of the installed set of the last load, always ending in '/':
// velk_opts_dir + the live link's target, or velk_opts_dir itself.
extern char velk_set_dir[VELK_PATH_MAX];

// The link to the live generation and the directory of generations,
// relative to the root.
inline constexpr const char velk_live_link_rel[] = "current";
inline constexpr const char velk_generations_rel[] = "generations/";

// Reads the live link once and sets velk_set_dir: to the generation it
// names when its target is "generations/<name>" with a plain name (letters,
// digits, '-', '_', '.', not starting with '.'), to the root when there is
// no link. A link with any other target names no set: velk_set_dir is then
// the root + "current/", which the system resolves as it would.
void velk_resolve_set_dir();

// Writes velk_set_dir followed by rel into out (VELK_PATH_MAX bytes): the
// path of an installed file of the set in use. Returns 0, or -1 when the
// result would not fit (out then holds "").
int velk_opts_path(char* out, const char* rel);

// Writes velk_opts_dir followed by rel into out: a path in the root itself
// (the lock file, the live link). 0, or -1 as velk_opts_path.
int velk_root_path(char* out, const char* rel);

// Test seam: replace the root (a '/' is appended when missing); the set
// directory becomes the root until the next velk_resolve_set_dir. Not
// exported.
void velk_set_opts_dir(const char* dir);
