// Region check: the complete check of a rule region read from a file, run
// once after a region dump is restored and before anything follows a pointer
// in it.
//
// The dump's checksum covers the region bytes but not its relocation
// records, so a restored region is only as sound as those records: a record
// moved onto another word, dropped or given another target leaves a pointer
// word holding the writer's stale address, or points a word at the wrong
// record. The check walks, from pointer-table entry 0, everything that the
// checks, the loader and the tools follow, and accepts the region only when
//   - every record reached lies wholly inside the region (a rule: all 464
//     bytes; a map: its core, its bucket array and every node of every
//     chain; a set: its item array),
//   - every text reached is NUL-terminated inside the region,
//   - every expression reached (slots with a positive size) is absent or a
//     compiled pattern of this machine's byte order whose recorded size
//     fits the region, with no tables address (velk_pcre_image_ok); its
//     study record lies in the region and, when flagged, its study block,
//   - map values that are read have their bytes inside the region.
// The walk is bounded by the region: every record it checks is charged
// against a budget of a few times the region's size, and a rule reached
// again is not walked again, so a cycle or a web of shared records ends it
// (refused) in time linear in the region size. The walk reads and never
// writes; the compiled code behind a sound pattern header is trusted (the
// library has no way to verify it).
//
// Region dumps of a rule database are checked after the byte-order pass has
// run on them (ruledb/loader.h), so their expressions are then in host order.
#pragma once

#include <cstddef>

// Pointer-table entry 0 is a velk_global_data (".rules").
bool velk_rule_region_sound(void* region);
// Entry 0 is the first velk_rule of a chain linked by next (".srule").
bool velk_script_rules_region_sound(void* region);
// Entry 0 is the script list's velk_map_str: name -> pointer to a base-name
// text inside the region, or null ("autorules.slist").
bool velk_script_list_region_sound(void* region);

// A restored rule database (".rules"): runs the byte-order pass on it and
// then velk_rule_region_sound. The region is not installed or released. A
// region whose entry 0 is not a whole root record inside it is passed on
// (true): the loader refuses it as one without a root.
bool velk_accept_restored_rules(void* region);
