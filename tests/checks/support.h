// Shared pieces of the check tests: a temporary options directory into
// which the rule writer installs real rule files that the engine's own
// loader then loads, the host's part of a call (script, slots), readers of
// the counter saver, and a count of how often each stored expression ran.
#pragma once

#include <gtest/gtest.h>
#include <pcre.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "include/velk_engine.h"
#include "rulewriter/flat_writer.h"
#include "rulewriter/rule_db_writer.h"
#include "rulewriter/script_rules_writer.h"
#include "tests/support/host.h"
#include "tests/support/temp_dir.h"
#include "util/opts.h"

namespace checks_test {

using velk_test::OptsDir;
using velk_test::TempDir;

// What an installed rule set holds besides the region-dump database.
struct ScriptFiles {
  // base name -> rules of "phpvelk.compiled.rules/<base>.srule".
  std::vector<std::pair<std::string, velk::rw::ScriptRules>> rules;
  // The script list: script name or "*" -> base name.
  velk::rw::ScriptList list;
};

// Writes the script rule files of `files` under the options directory.
inline void write_script_files(const TempDir& opts, const ScriptFiles& files) {
  if (files.rules.empty() && files.list.entries.empty()) return;
  const std::string dir = opts / "phpvelk.compiled.rules";
  std::filesystem::create_directories(dir);
  for (const auto& [base, rules] : files.rules) rules.write(dir + "/" + base + ".srule");
  files.list.write(dir + "/autorules.slist");
}

// The host's part for one call: the current script (kept alive here, since
// the engine keeps the pointer as the script's identity) and the slots.
inline void set_script(const char* name) { velk_set_cur_php_fname(name, nullptr, 1); }

using velk_test::set_params;

// Switches the counter saver on, empty, while it lives.
class Counters {
 public:
  Counters() {
    velk_counter_saver_set_active(1, 1);
    velk_counter_saver_reset();
  }
  ~Counters() {
    velk_counter_saver_reset();
    velk_counter_saver_set_active(0, 0);
  }

  // The recorded ids, in the order they were first recorded.
  static std::vector<uint32_t> ids() {
    std::vector<uint32_t> out;
    int32_t it = 0;
    while (const velk_counter_item* item = velk_counter_saver_iterate(&it)) out.push_back(item->id);
    return out;
  }
};

// Counts the runs of stored expressions that carry a callout: an expression
// starting with "(?Cn)" reports n once per run (the flow match is anchored,
// so there is one attempt per run). A rule's id stays what the result
// reports; the callout number only tells the runs apart.
class RunCounter {
 public:
  RunCounter() {
    counts().clear();
    saved_ = pcre_callout;
    pcre_callout = &RunCounter::count;
  }
  ~RunCounter() { pcre_callout = saved_; }

  int runs(int n) const { return counts()[n]; }

 private:
  static std::map<int, int>& counts() {
    static std::map<int, int> c;
    return c;
  }
  static int count(pcre_callout_block* b) {
    ++counts()[b->callout_number];
    return 0;
  }
  int (*saved_)(pcre_callout_block*) = nullptr;
};

// A flow pattern that never matches a flow of call codes and reports its
// runs under callout n.
inline std::string counted_miss(int n) { return "(?C" + std::to_string(n) + ")^\\d"; }
// A flow pattern that matches flows starting with `letter|`, reporting its
// runs under callout n.
inline std::string counted_hit(int n, char letter) {
  return "(?C" + std::to_string(n) + ")^" + std::string(1, letter) + "\\|";
}

// A rule database (and script files) installed in a temporary options
// directory and loaded by the engine's loader, as the host would.
class Installed {
 public:
  explicit Installed(const velk::rw::RuleDb& db, const ScriptFiles& scripts = {}) {
    const TempDir& d = opts_.dir();
    db.write(d / ".rules");
    d.write(".velk-lock", "");
    write_script_files(d, scripts);
    load_result_ = velk_make_global_copy(nullptr);
  }
  // A flat database (".rules.v2" in the options directory) and script files.
  explicit Installed(const velk::rw::FlatFile& flat, const ScriptFiles& scripts = {}) {
    const TempDir& d = opts_.dir();
    velk::rw::write_flat_file(d / ".rules.v2", flat);
    write_script_files(d, scripts);
    load_result_ = velk_make_global_copy(nullptr);
  }
  // Nothing installed yet.
  Installed() = default;

  ~Installed() {
    velk_free_global_copy();
    velk_free_cur_php_fname();
    velk_free_func_params_new();
  }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

  int load_result() const { return load_result_; }
  const TempDir& dir() const { return opts_.dir(); }

 private:
  OptsDir opts_{"velk-checks"};
  int load_result_ = -1;
};

// A result record as a comparable value.
struct Verdict {
  int32_t result = 0;
  int32_t recognizer = 0;
  int32_t chain_id = 0;
  std::string message;  // "" for null
  int32_t category = 0;

  static Verdict of(const velk_check_result& r) {
    return {r.result, r.recognizer, r.chain_id, r.message != nullptr ? r.message : "", r.category};
  }
  bool operator==(const Verdict&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Verdict& v) {
    return os << "{result " << v.result << ", recognizer " << v.recognizer << ", chain " << v.chain_id
              << ", \"" << v.message << "\", category " << v.category << "}";
  }
};

inline const Verdict kNoMatch{};
inline const Verdict kLogged{1, 2, 0, "Log recognizer", 0};
inline Verdict common(int32_t id, int32_t category = 0) {
  return {1, 4, id, "Common recognizer", category};
}
inline Verdict internal(int32_t id, int32_t category = 0) {
  return {1, 5, id, "Internal recognizer", category};
}

}  // namespace checks_test
