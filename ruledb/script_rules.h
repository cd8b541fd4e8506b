// Script rules store: the per-script rule files, the list that names them,
// and the cache of what has been opened.
//
// Files, all in "<options dir>phpvelk.compiled.rules/", each tried as a
// mapped dump first and as a region dump second:
//
//   autorules.slistdump / autorules.slist   the script list: pointer-table
//       entry 0 is a 32-byte string map from a script name (as the current
//       script name is kept) or "*" to a pointer to a NUL-terminated base
//       name inside the same region (no directory, no extension)
//   <base>.sruledump / <base>.srule         one script's rules: entry 0 is
//       the first velk_rule of a chain linked by next, in matching order
//
// Validation, once per file when it is opened: the region's header must
// describe exactly the bytes read (velk_open_mapped_region,
// velk_open_dump_region), the list's root map must lie inside its region, a
// base name must be terminated inside it, and a rule chain must consist of
// whole records inside its region and end within as many steps as the
// region holds records. A restored list or rule file (not a mapped one,
// which is trusted as the installer's output) is walked whole first
// (ruledb/region_check.h). A file that fails is treated as missing, so the
// recognizer walks chains without any check.
//
// The cache maps every name asked for to its entry, or to all ones (-1)
// when the name has no usable file; a name is opened at most once between
// resets. Two one-entry slots answer repeated requests without any lookup:
// one for "*" and one for every other name, each keyed by the identity (not
// the content) of the caller's current-script pointer. The script slot does
// not compare names: its only caller passes the current script name, which
// the host sets together with that pointer.
//
// State owned here (process-wide, one thread at a time):
//   velk_script_list, velk_script_list_region, velk_script_list_free
//   velk_script_rules_cache, velk_script_slot_any, velk_script_slot_script
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/velk/containers.h"
#include "include/velk/records.h"

// One cache entry (heap, malloc): the rules of one name and the region they
// live in. Not a file record.
struct velk_script_rules {
  velk_rule* first;           // entry 0 of the region: first rule of the chain
  void* region;               // the restored or mapped region
  void (*release)(void*);     // mmapdumpfile_free or free
};
static_assert(offsetof(velk_script_rules, first) == 0);
static_assert(offsetof(velk_script_rules, region) == 8);
static_assert(offsetof(velk_script_rules, release) == 16);
static_assert(sizeof(velk_script_rules) == 24);

// The cache value (and slot entry) that records "no usable rule file".
inline velk_script_rules* velk_script_rules_none() {
  return reinterpret_cast<velk_script_rules*>(~uintptr_t{0});
}

// A one-entry shortcut: entry is a cache entry, velk_script_rules_none() or
// null; key is the caller's pointer the slot was last filled for.
struct velk_script_rules_slot {
  velk_script_rules* entry;
  const char* key;
};

// Root map of the loaded script list (inside velk_script_list_region), or
// null when none is loaded.
extern velk_map_str* velk_script_list;
extern void* velk_script_list_region;
extern void (*velk_script_list_free)(void*);

// Name asked for -> velk_script_rules* or velk_script_rules_none() (heap map).
extern velk_map_ptr velk_script_rules_cache;
extern velk_script_rules_slot velk_script_slot_any;     // the name "*"
extern velk_script_rules_slot velk_script_slot_script;  // every other name

// Loads the script list (mapped dump first, then region dump). A list loaded
// before is kept when the mapped dump cannot be mapped, and replaced (and
// released) when a new list is taken. Called by the database loader at the
// end of every successful load.
void velk_load_script_rules();

// The rules of name (a script name or "*") for the caller's current-script
// pointer key, or null when there are none (also without a list, a key or
// a name). The entry stays valid until velk_reset_script_rules.
velk_script_rules* velk_get_script_rules(const char* name, const char* key);

// Empties the cache (releasing every region it opened and every entry) and
// both slots.
void velk_reset_script_rules();

// Releases the loaded script list; no list is loaded afterwards.
void velk_free_script_list();
