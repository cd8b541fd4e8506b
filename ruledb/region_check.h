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
// run on them (velk_patterns_to_host_order below), so their expressions are
// then in host order. Mapped dumps get no pass and no walk: their
// expressions are converted, when they need it, on first match
// (detection/stored_regex.h).
#pragma once

#include <cstddef>

// Pointer-table entry 0 is a velk_global_data (".rules").
bool velk_rule_region_sound(void* region);
// Entry 0 is the first velk_rule of a chain linked by next (".srule").
bool velk_script_rules_region_sound(void* region);
// Entry 0 is the script list's velk_map_str: name -> pointer to a base-name
// text inside the region, or null ("autorules.slist").
bool velk_script_list_region_sound(void* region);

// The byte-order pass of a restored region: hands every expression of the
// root's param_patterns list, of its rules list (flow pattern, regex
// parameter matchers, the entries of each rule's own false-positive set) and
// of its global false-positive set to pcre_pattern_to_host_byte_order with no
// tables. Only slots with a positive size are converted; slots whose code or
// study data do not lie in the region are skipped, and every list is cut
// after as many steps as the region can hold records. The script-name
// expression of a rule is not part of the pass.
struct velk_global_data;
void velk_patterns_to_host_order(velk_global_data* root, void* region);

// A restored rule database (".rules"): runs the byte-order pass on it and
// then velk_rule_region_sound. The region is not installed or released. A
// region whose entry 0 is not a whole root record inside it is passed on
// (true): the loader refuses it as one without a root.
bool velk_accept_restored_rules(void* region);
