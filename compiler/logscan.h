// Reading the JSON verdict log and turning what fired into white-list
// entries of the rule source format.
//
// One object per line, its text starting at the line's first '{' (PHP's
// error log may put a date before it). Only "rule_id", "rule_name" and
// "script" are read; strings are unescaped as RFC 8259 says, "\u00XX" of a
// byte the writer could not encode as UTF-8 giving that byte back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace velk::compiler {

class LogTally {
 public:
  // Counts one log line; false (with *why when the line was meant as a
  // verdict but cannot be read) for lines that are not verdicts.
  bool add_line(const std::string& line, std::string* why);

  // "whitelist:" followed by one entry per script with the ids that fired
  // there at least min_count times, counts and rule names as comments.
  std::string whitelist_yaml(uint64_t min_count) const;

 private:
  // script -> rule id -> (count, name)
  std::map<std::string, std::map<uint32_t, std::pair<uint64_t, std::string>>> hits_;
};

}  // namespace velk::compiler
