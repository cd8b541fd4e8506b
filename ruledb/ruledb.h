// Rule database module state: the root record in use, the region it lives
// in with that region's release function, and the process-wide views on the
// root that the detection code reads.
//
// The loader (velk_make_global_copy) is the only writer in production: it
// restores or maps a region, takes pointer-table entry 0 as the root and
// calls velk_ruledb_install_root; the unloader calls velk_ruledb_clear_root.
// Tests that need a database without the installed files restore a region
// themselves and install it the same way.
//
// Every view is null while no database is loaded and while the flat database
// is in use; with a region root they point at the root's own members (empty
// members read as empty: a map without buckets finds nothing, a set with
// count 0 finds nothing). One thread at a time loads, unloads or reads.
#pragma once

#include "include/velk/records.h"

// Root record in use: inside velk_rule_region, velk_static_root (flat mode),
// or null.
extern velk_global_data* velk_root;

// Stands in for the root while the flat database is in use: all zero except
// the white-list the loader reads into it. Zeroed by every unload.
extern velk_global_data velk_static_root;

// The region that holds velk_root (restored heap copy or mapped dump), or
// null; and the function that releases it (free for a restored copy,
// mmapdumpfile_free for a mapped one). velk_region_free starts as free.
extern void* velk_rule_region;
extern void (*velk_region_free)(void*);
// Bytes of velk_rule_region as its header gives them (0 when none).
extern uint64_t velk_rule_region_size;

// Changes every time a database is installed or cleared, so that what was
// remembered about the records of one database (keyed by their addresses) is
// never taken for another that lies at the same addresses.
extern uint64_t velk_ruledb_generation;

// Views on the root. velk_db_param_patterns is the head of the root's
// param_patterns list (the list itself, not the member).
extern velk_param_pattern* velk_db_param_patterns;
extern velk_map_ptr* velk_db_functions;
extern velk_map_ptr* velk_db_domains;
extern velk_map_ptr* velk_db_func_extra;
extern velk_fp_set* velk_db_fp_set;
extern velk_rev_ordered_set* velk_db_targets;

// Makes root (inside region, released later with release; null release means
// free) the database in use: sets the root, the region and every view, and
// empties the root's white-list map (32 zero bytes: a file carries it empty,
// and its node pointers would belong to another process). Does not read a
// white-list, convert patterns or load script rules: the loader does those.
// Whatever was installed before is replaced without being released (call
// velk_ruledb_clear_root first). Returns 0, or -1 with nothing changed when
// root is null.
int velk_ruledb_install_root(velk_global_data* root, void* region, void (*release)(void*));

// Makes the static root the root in use, as the flat loader does: its
// white-list map is emptied (zero-filled) and every view is null.
void velk_ruledb_install_static_root();

// Forgets the database in use: zeroes the whole root record (2392 bytes),
// releases the region with its release function, clears every view and sets
// the release function back to free. The caller empties the root's
// white-list map first (velk_free_rules_whitelist) when it filled it, since
// its nodes are heap memory. Safe when nothing is installed.
void velk_ruledb_clear_root();
