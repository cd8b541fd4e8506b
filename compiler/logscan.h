// Reading the JSON verdict log and turning what fired into white-list
// entries of the rule source format.
//
// Whoever can put a line into the log must not be able to white-list a rule
// with it: an application writes PHP's error log too (error_log()), and an
// attacker who gets a request logged there could propose silencing the rule
// that stops him. So only lines the extension provably wrote are counted:
//  - with a key (velk.log_key, --key FILE), lines whose "mac" member is the
//    HMAC-SHA256 of the line's text before ,"mac": under that key, wherever
//    they stand (a prefix such as PHP's "[date] " is allowed);
//  - without one, only lines that are one whole object from their first
//    byte, the shape of the extension's own velk.log (PHP's error log puts a
//    date before every line, its own and the application's alike).
// Only verdict objects ("type":"verdict", or the older lines without a
// type) are read: "rule_id", "rule_name", "script", "action", "time",
// "uri"; strings are unescaped as RFC 8259 says, "\u00XX" of a byte the
// writer could not encode as UTF-8 giving that byte back. Blocked verdicts
// (the rule did its job) and entries for every script are proposed only
// when asked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velk::compiler {

struct LogScanOptions {
  std::string key;              // the per-install key; empty: whole-object lines only
  bool include_blocked = false; // count blocked verdicts too
  bool allow_global = false;    // propose entries for every script (script '')
};

class LogTally {
 public:
  explicit LogTally(LogScanOptions options = {}) : options_(std::move(options)) {}

  // Counts one log line; false for lines that are not counted, with *why
  // set when the line looked like a verdict but was refused or unreadable.
  bool add_line(const std::string& line, std::string* why);

  // "whitelist:" followed by one entry per script with the ids that fired
  // there at least min_count times, counts and rule names as comments.
  std::string whitelist_yaml(uint64_t min_count) const;

  // For each entry whitelist_yaml would propose, the verdicts it would
  // silence (time, action, URI), at most `shown` of each.
  std::string dry_run(uint64_t min_count, size_t shown) const;

  // Lines refused as unauthenticated, and verdicts left out as blocked or
  // as every-script entries.
  uint64_t refused() const { return refused_; }
  uint64_t skipped_blocked() const { return skipped_blocked_; }
  uint64_t skipped_global() const { return skipped_global_; }

 private:
  struct Hit {
    uint64_t count = 0;
    std::string name;
    std::vector<std::string> samples;  // "time action uri" of the first verdicts
  };
  LogScanOptions options_;
  // script -> rule id -> what fired
  std::map<std::string, std::map<uint32_t, Hit>> hits_;
  uint64_t refused_ = 0, skipped_blocked_ = 0, skipped_global_ = 0;
};

}  // namespace velk::compiler
