// Writers of the small configuration files: the internal key=value
// configuration file and the exclude-list pattern file (one PCRE pattern,
// compiled with the real library and saved in its in-memory form).
#pragma once

#include <string>
#include <vector>

namespace velk::rw {

// Writes each text followed by "\n" (the texts may hold any byte, NUL
// included); throws std::runtime_error.
void write_config_file(const std::string& path, const std::vector<std::string>& lines);

// The saved form of `pattern` compiled by PCRE with `options`: the compiled
// pattern's bytes as pcre_compile laid them out, in this machine's byte
// order. Throws std::invalid_argument when the pattern does not compile.
std::string compiled_pattern_bytes(const std::string& pattern, int options = 0);

// Writes compiled_pattern_bytes(pattern) to path; throws as above.
void write_exclude_list_file(const std::string& path, const std::string& pattern);

}  // namespace velk::rw
