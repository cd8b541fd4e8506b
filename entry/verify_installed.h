// The complete check of one installed rule file, of any form, for the
// installer to run on every staged file before it goes live.
//
// The engine checks at load what it can check without giving up a
// constant-time load: a restored region dump is walked whole
// (ruledb/region_check.h), a flat file is validated whole, but a mapped
// dump is taken as the installer's output once its header describes the
// bytes mapped. This function checks every form as completely as the
// engine knows how, at whatever cost, so that what the workers trust has
// been checked once, by the installer, before they see it.
//
// The form follows from the file name, as the engine chooses its files:
//   *.rules.v2                   flat database: header, every offset and
//                                record, and a Hyperscan scratch for every
//                                database of its list
//   *.rules, *.srule,            region dump: header, checksum, relocation
//   autorules.slist              records, then the walk of the region for a
//                                rule database, a script's rules or the list
//   the same names + "dump"      mapped dump: mapped at its recorded address
//                                (which must be free in the calling process,
//                                as it must be in every worker), then the
//                                same walk
//   *rules_whitelist             white-list: version 3 or 4, every record
//                                whole and its name terminated in its field,
//                                the last record ending at the end of file
//   pd-combined-compiled         exclude list: one compiled pattern of this
//                                machine whose recorded size fits the file
// Only a regular file is checked; anything else fails.
#pragma once

#include <cstddef>

// True when the file at path is sound for its form; otherwise false with a
// short reason in why (NUL-terminated, cut to why_size bytes; why may be
// null when why_size is 0). why holds "" on success.
bool velk_verify_installed_file(const char* path, char* why, size_t why_size);
