// velk_rules provenance: lists and clears the store of files written from
// requests (include/velk/provenance.h).
#pragma once

namespace velk::compiler {

// argv[0] is "provenance", the rest what follows it on the command line
// (the convention of every command of velk_rules). Exit status:
// 0 done, 1 the store cannot be opened or changed, 2 usage.
int provenance_command(int argc, char** argv);

extern const char kProvenanceHelp[];

}  // namespace velk::compiler
