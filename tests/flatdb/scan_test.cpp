// The pattern scan of one hooked call, driven through flat files written by
// the rule writer with the real Hyperscan and PCRE compilers.

#include <pcre.h>
#include <sys/stat.h>

#include <optional>
#include <random>
#include <vector>

#include "detection/detection.h"
#include "tests/flatdb/flat_fixture.h"
#include "flatdb/layout.h"
#include "include/velk/detection.h"
#include "include/velk/whitelist.h"
#include "rulewriter/pcre_blob.h"

namespace {

using velk::rw::FlatClear;
using velk::rw::FlatFile;
using velk::rw::FlatFunction;
using velk::rw::FlatGroup;
using velk::rw::FlatRule;
using velk::rw::HsPattern;
using velk_test::bit;
using velk_test::LoadedFlat;
using velk_test::set_script;
using velk_test::TempDir;

// The parameter list is process-wide, so it is freed before the new arguments go in; otherwise
// they would pile up from row to row. An empty vector just clears it. The explicit size lets an
// argument carry NUL bytes.
void set_params(const std::vector<std::string>& args) {
  velk_free_func_params_new();
  for (const std::string& a : args) velk_add_func_param_new(a.c_str(), a.size());
}

// Scans with no rule to take and returns word 0 of the final state.
uint64_t final_word0(const velk_pd_function* fn, const std::string& flow) {
  // A recognisable starting value: if the call left the word alone, this pattern would reach the
  // caller's bit checks instead of a plausible zero.
  uint64_t st = 0xDEADBEEF;
  // Level 0 and group 0 are asked, so a rule whose group has a non-zero id and is not an always
  // group cannot be taken. The state word is written only when no rule is returned.
  EXPECT_EQ(match_rules(fn, flow.data(), flow.size(), 0, 0, &st), nullptr);
  return st;
}

// Pattern bits of the step file.
constexpr unsigned kFlowBit = 20, kParamBit = 21, kScriptBit = 22, kFirstBit = 23, kSecondBit = 24;

// Every database the steps can select, one recognisable pattern each; the
// initial state has bits 1, 8, 9 and 12 set, the bits steps clear.
FlatFile step_file(uint64_t flags, std::optional<std::string> name) {
  FlatFile f;
  // Two words give bits 0 to 127, while the pattern bits 20 to 24 and the initial bits all lie in
  // word 0, the one word the tests can read back.
  f.state_words = 2;
  f.initial_bits = {1, 8, 9, 12};
  f.databases = {
      {{"a\\|b\\|", kFlowBit}},     // 0 flow
      {{"evil", kParamBit}},        // 1 parameters
      {{"shell\\.php", kScriptBit}},  // 2 script
      {{"first", kFirstBit}},       // 3 first parameter
      {{"second", kSecondBit}},     // 4 second parameter
      {{"^ex", 0}},                 // 5 exclusion
      {{"^b\\.co", 0}},             // 6 domains
  };
  f.exclusion_db = 5;
  f.domain_db = 6;
  FlatFunction fn;
  fn.name = std::move(name);
  fn.letter = 'f';
  fn.flags = flags;
  fn.flow_db = 0;
  fn.param_db = 1;
  fn.script_db = 2;
  fn.first_param_db = 3;
  fn.second_param_db = 4;
  // The record is copied into the list before it is renamed, so functions[0] keeps the caller's
  // name and the separate fopen record differs from it in the name alone.
  f.functions = {fn};
  fn.name = "fopen";
  f.fopen = fn;
  return f;
}

// One call and what it must leave in word 0. Bits named in neither mask are not checked, so a row
// pins only what it is about. The two defaulted fields come last so that most rows can leave them
// out.
struct StepRow {
  const char* what;
  uint64_t flags;
  std::vector<std::string> params;
  std::string script;
  std::string flow;
  uint64_t set;    // bits of word 0 that must be set
  uint64_t clear;  // bits of word 0 that must be clear
  bool use_fopen = false;
  std::optional<std::string> name = "f";
};

// Loads a fresh flat file for each row, because the flags and the function name are part of the
// file and not of the call. It returns void since the ASSERT macros need that.
void run_steps(const std::vector<StepRow>& rows) {
  for (const StepRow& r : rows) {
    SCOPED_TRACE(r.what);
    LoadedFlat db(step_file(r.flags, r.name));
    ASSERT_EQ(db.loaded(), 1);
    // Without scratch space no pattern scan finds anything, and rows that only expect clear bits
    // would pass for the wrong reason.
    ASSERT_NE(velk_pd_scratch, nullptr);
    // Parameters and script name are not arguments of match_rules; it reads them from global
    // state, so both must be in place before the scan.
    set_params(r.params);
    set_script(r.script);
    const uint64_t w0 = final_word0(r.use_fopen ? db.fopen() : db.function(0), r.flow);
    // Comparing with the whole mask demands all of its bits; a plain non-zero test would accept
    // just one of them.
    EXPECT_EQ(w0 & r.set, r.set) << std::hex << w0;
    EXPECT_EQ(w0 & r.clear, 0u) << std::hex << w0;
  }
  // Leaves no parameters or script behind for the tests that run next in the same process.
  set_params({});
  set_script("");
}

const uint64_t kPatternBits =
    bit(kFlowBit) | bit(kParamBit) | bit(kScriptBit) | bit(kFirstBit) | bit(kSecondBit);
// Bits 1, 8, 9 and 12 together are 0x1302, the whole of word 0 as step_file starts it.
const uint64_t kInitial = bit(1) | bit(8) | bit(9) | bit(12);

// Flags 0x4, 0x8 and 0x10 show up in the state as bits 2, 3 and 4 whether or not their scan
// matches; 0x1C is the mask of all three. Flags 0x20 and 0x40 must leave these bits clear and are
// seen through their pattern bits only.
TEST(PatternScan, FlagsSelectTheScans) {
  // Gives the parameter database something to find, so the flow row shows that flag 0x4 alone does
  // not start that scan.
  const std::vector<std::string> all = {"evil", "second"};
  run_steps({
      {"no flag: nothing runs, only the initial state", 0, {"first", "second", "evil"},
       "/w/shell.php", "a|b|", kInitial, kPatternBits | 0x1C | bit(7) | bit(10)},
      {"flow", 0x4, all, "/w/shell.php", "a|b|", bit(2) | bit(kFlowBit),
       bit(kParamBit) | bit(kScriptBit)},
      {"flow that does not match", 0x4, {}, "", "c|a|", bit(2), bit(kFlowBit)},
      {"every parameter", 0x8, {"x", "evil"}, "", "a|b|", bit(3) | bit(kParamBit), bit(kFlowBit)},
      {"no parameters: the flag bit alone", 0x8, {}, "", "", bit(3), bit(kParamBit)},
      {"script", 0x10, {}, "/var/www/shell.php", "", bit(4) | bit(kScriptBit), 0},
      {"empty script name", 0x10, {}, "", "", bit(4), bit(kScriptBit)},
      {"first parameter", 0x20, {"first"}, "", "", bit(kFirstBit), 0x1C},
      {"first parameter only", 0x20, {"x", "first"}, "", "", 0, bit(kFirstBit)},
      {"second parameter", 0x40, {"x", "second"}, "", "", bit(kSecondBit), 0},
      {"second parameter needs two", 0x40, {"second"}, "", "", 0, bit(kSecondBit)},
      {"flow, parameter and script together", 0x1C, {"evil"}, "/w/shell.php", "a|b|",
       0x1C | bit(kFlowBit) | bit(kParamBit) | bit(kScriptBit), 0},
  });
}

TEST(PatternScan, FixedChecks) {
  run_steps({
      {"exclusion, flag bit 7", 0x80, {"exabc"}, "", "", bit(7), bit(8)},
      {"exclusion, flag bit 8, second parameter", 0x100, {"x", "exabc"}, "", "", bit(7), bit(8)},
      {"exclusion skips a 4-byte parameter", 0x180, {"exab"}, "", "", bit(8), bit(7)},
      {"exclusion on the script", 0x200, {}, "exclu", "", 0, bit(9)},
      {"exclusion skips a 4-byte script", 0x200, {}, "excl", "", bit(9), 0},
      {"exclusion over the script leaves bits 7 and 8", 0x200, {"exabc"}, "exclu", "", bit(8),
       bit(7) | bit(9)},
      {"domain", 0x400, {"b.com"}, "", "", bit(10), 0},
      {"domain of a URL", 0x400, {"x", "http://www.b.com/path"}, "", "", bit(10), 0},
      {"domain skips a 4-byte parameter", 0x400, {"b.co"}, "", "", 0, bit(10)},
      {"mail heuristic", 0x800, {}, "", "", bit(11), 0, false, "mail"},
      {"mail heuristic, other function", 0x800, {}, "", "", 0, bit(11)},
      {"mail heuristic, nameless function", 0x800, {}, "", "", 0, bit(11), false, std::nullopt},
  });
}

// Bit 12 starts set and is cleared when three things hold: flag 0x1000, the fopen record, and a
// second parameter that is exactly "r" or "rb".
TEST(PatternScan, FopenReadMode) {
  std::vector<StepRow> rows;
  for (const char* mode : {"r", "rb"}) {
    rows.push_back({mode, 0x1000, {"/etc/x", mode}, "", "", 0, bit(12), true});
  }
  // Near misses of the two read modes: a longer string with the same start, another letter, and
  // the upper-case form. A prefix or case-blind comparison would clear bit 12 here.
  for (const char* mode : {"r+", "rt", "rb+", "w", "R"}) {
    rows.push_back({mode, 0x1000, {"/etc/x", mode}, "", "", bit(12), 0, true});
  }
  // Each of the last three rows takes away one condition, first the mode, then the flag, then the
  // fopen record, and bit 12 must survive each time.
  rows.push_back({"one parameter", 0x1000, {"/etc/x"}, "", "", bit(12), 0, true});
  rows.push_back({"flag clear", 0, {"/etc/x", "r"}, "", "", bit(12), 0, true});
  rows.push_back({"not the fopen record", 0x1000, {"/etc/x", "r"}, "", "", bit(12), 0, false});
  run_steps(rows);
}

// The danger-mark directory and the exclude list, for bits 13 and 14.
class DangerAndExclude : public ::testing::Test {
 protected:
  void SetUp() override {
    marks_ = tmp_ / "marks";
    ASSERT_EQ(mkdir(marks_.c_str(), 0700), 0);
    // A mark for /var/www/evil.txt: an entry named by its path's digest.
    char digest[65] = {};
    // The digest buffer has room for the 64 hex digits of a SHA-256 and a terminator, which is
    // needed because it is appended to the path as a C string.
    const std::string marked = "/var/www/evil.txt";
    velk_make_sha256_ex(marked.data(), marked.size(), digest);
    // The entry is empty, so its name alone carries the mark.
    velk_test::write_file(marks_ + "/" + digest, "");
  }
  // The mark directory, the exclude list, the options override and the parameters all outlive a
  // test, so each is undone here, while the temporary directory they point into still exists.
  void TearDown() override {
    velk_set_malware_directory_config(nullptr);
    velk_free_exclude_list();
    opts_.reset();
    set_params({});
    set_script("");
  }
  // The exclude list: one compiled pattern in the options directory.
  void load_exclude_list(const std::string& pattern) {
    velk::rw::CompiledRegex re(pattern, 0, false);
    // The override is created once; a second list in the same test overwrites the file in the same
    // directory.
    if (!opts_) opts_.emplace(tmp_.path());
    velk_test::write_file(tmp_ / "pd-combined-compiled",
                          std::string(re.code().begin(), re.code().end()));
    // With no path given, the loader looks in the options directory, so the override and the file
    // must both be ready by now.
    velk_load_exclude_list(nullptr);
  }

  // Declared before opts_, so it is destroyed after it and the directory outlasts the override
  // that names it.
  TempDir tmp_;
  // The options directory is tmp_ from the first exclude list on.
  std::optional<velk_test::OptsOverride> opts_;
  std::string marks_;
};

// A relative name is resolved against the script's directory: "evil.txt" under
// "/var/www/index.php" gives the marked "/var/www/evil.txt", and the empty first parameter does
// not end the search. Flag 0x4000 alone sets both bits on a marked file, while 0x2000 sets only
// bit 13. With no script name even a marked absolute path sets neither.
TEST_F(DangerAndExclude, DangerBitAndBit14) {
  struct Row {
    const char* what;
    uint64_t flags;
    bool configured;
    std::vector<std::string> params;
    std::string script;
    uint64_t set, clear;
  };
  const std::vector<Row> rows = {
      {"marked relative path", 0x2000, true, {"", "evil.txt"}, "/var/www/index.php", bit(13),
       bit(14)},
      {"marked absolute path, bit 14 follows", 0x4000, true, {"/var/www/evil.txt"}, "/a/b.php",
       bit(13) | bit(14), 0},
      {"unmarked file", 0x6000, true, {"good.txt"}, "/var/www/index.php", 0, bit(13) | bit(14)},
      {"no mark directory", 0x6000, false, {"evil.txt"}, "/var/www/index.php", 0,
       bit(13) | bit(14)},
      {"no script name", 0x6000, true, {"/var/www/evil.txt"}, "", 0, bit(13) | bit(14)},
      {"flags clear", 0, true, {"/var/www/evil.txt"}, "/var/www/index.php", 0, bit(13)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The setting is global, so rows without a directory must reset it to null or they would
    // inherit the one of the row before.
    velk_set_malware_directory_config(r.configured ? marks_.c_str() : nullptr);
    LoadedFlat db(step_file(r.flags, "f"));
    ASSERT_EQ(db.loaded(), 1);
    set_params(r.params);
    set_script(r.script);
    const uint64_t w0 = final_word0(db.function(0), "");
    EXPECT_EQ(w0 & r.set, r.set) << std::hex << w0;
    EXPECT_EQ(w0 & r.clear, 0u) << std::hex << w0;
  }
}

// The second source of bit 14. No mark directory is configured, so bit 13 must stay clear, and the
// first check compares both bits at once to show that 14 came from the list alone.
TEST_F(DangerAndExclude, Bit14FromTheExcludeList) {
  load_exclude_list("^/srv/private/");
  LoadedFlat db(step_file(0x4000, "f"));
  ASSERT_EQ(db.loaded(), 1);
  set_script("/srv/app/index.php");
  set_params({"/srv/private/key"});
  EXPECT_EQ(final_word0(db.function(0), "") & (bit(13) | bit(14)), bit(14));
  // This path does not match the "^/srv/private/" pattern. The same database is used again, so bit
  // 14 must be worked out afresh on each call.
  set_params({"/srv/public/key"});
  EXPECT_EQ(final_word0(db.function(0), "") & bit(14), 0u);
}

// Counts confirmations through PCRE's callout hook: every confirmation
// pattern below starts with (?C1), so each pcre_exec of one counts once.
class ConfirmCount {
 public:
  // The callout pointer is a global of the PCRE library and the count is static, so only one
  // counter may exist at a time. Creating one starts again from zero.
  ConfirmCount() {
    count_ = 0;
    pcre_callout = &ConfirmCount::hook;
  }
  ~ConfirmCount() { pcre_callout = nullptr; }
  int count() const { return count_; }

 private:
  // Returning 0 tells PCRE to carry on as if there were no callout, so counting does not change
  // the outcome of a match.
  static int hook(pcre_callout_block*) {
    ++count_;
    return 0;
  }
  // Static because PCRE calls a plain function pointer, and the hook has no object to count in.
  static inline int count_ = 0;
};

// Exclusion and domain databases whose one pattern is confirmed by `pcre`.
FlatFile confirmed_fixed_checks(uint64_t flags, const std::string& pcre) {
  FlatFile f;
  f.state_words = 1;
  f.initial_bits = {8, 9};
  // Databases 0 and 1 share this id, so the same `pcre` confirms whichever check the flags select.
  const uint32_t id = f.confirmed_id(0);
  f.confirms = {{0, pcre}};
  f.databases = {{{"ex", id}}, {{"b", id}}, {{"ex", id}, {"exc", id + 1}}};
  // The second entry belongs to id + 1, as confirmed ids run in step with the table. Database 2
  // can therefore report two patterns for one script name, each with its own confirmation to
  // count.
  f.confirms.push_back({0, "(?C1)exc"});
  // The script check gets the two-pattern database, because it has a single text to scan and can
  // only show an early stop between patterns. The parameter checks show it between parameters.
  f.exclusion_db = (flags & 0x200) != 0 ? 2 : 0;
  f.domain_db = 1;
  FlatFunction fn;
  fn.name = "f";
  fn.flags = flags;
  f.functions = {fn};
  return f;
}

// The number of confirmations reveals where a loop stopped. With "(?C1)ex(?=d)", "exabc" is
// rejected, "exdef" is confirmed and "exghi" is never tried, which makes 2. The counts rely on
// matching being tied to byte 0: "exdef" has another "e" at byte 3, where an unanchored search
// would reach the callout again.
TEST(PatternScan, ExclusionAndDomainLoopsStopAtTheFirstHit) {
  struct Row {
    const char* what;
    uint64_t flags;
    std::string pcre;
    std::vector<std::string> params;
    std::string script;
    int confirmations;
    uint64_t set, clear;
  };
  // The confirmations test what follows in lookaheads, whose bytes the
  // early refusal does not take as required: each one reaches PCRE.
  const std::vector<Row> rows = {
      {"exclusion hit in parameter 0 ends the loop", 0x80, "(?C1)ex", {"exabc", "exdef"}, "", 1,
       bit(7), bit(8)},
      {"a rejected confirmation lets the loop go on", 0x80, "(?C1)ex(?=z)", {"exabc", "exdef"}, "", 2,
       bit(8), bit(7)},
      {"the hit may come from a later parameter", 0x80, "(?C1)ex(?=d)", {"exabc", "exdef", "exghi"},
       "", 2, bit(7), bit(8)},
      {"domain hit in parameter 0 ends the loop", 0x400, "(?C1)b", {"b.com", "b.org"}, "", 1,
       bit(10), 0},
      {"a rejected domain lets the loop go on", 0x400, "(?C1)b(?=z)", {"b.com", "b.org"}, "", 2, 0,
       bit(10)},
      {"the script exclusion stops at its first confirmed match", 0x200, "(?C1)ex", {},
       "excluded.php", 1, 0, bit(9)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    LoadedFlat db(confirmed_fixed_checks(r.flags, r.pcre));
    ASSERT_EQ(db.loaded(), 1);
    set_params(r.params);
    set_script(r.script);
    // Created after the load, so only what runs from here on is counted, and created anew in each
    // row so that the count restarts.
    ConfirmCount counter;
    const uint64_t w0 = final_word0(db.function(0), "");
    EXPECT_EQ(counter.count(), r.confirmations);
    EXPECT_EQ(w0 & r.set, r.set) << std::hex << w0;
    EXPECT_EQ(w0 & r.clear, 0u) << std::hex << w0;
  }
  set_params({});
  set_script("");
}

TEST(PatternScan, Confirmation) {
  // W = 1, F = 40: id 40 selects entry 0 (bit 30, "a\\|b", studied), id 41
  // entry 1 (bit 31, "c", no study data); id 42 lies past the table.
  FlatFile f;
  f.state_words = 1;
  // One state word has bits 0 to 63, so 40 to 42 could be bit numbers too. From this id on they
  // are table positions instead: id 41 is entry 41 - 40 = 1, and that entry names bit 31.
  f.first_confirmed_id = 40;
  f.confirms = {{30, "a\\|b"}, {31, "c", 0, false}};
  f.databases = {{{"a\\|b", 40, 0}, {"c", 41}, {"z", 42}}};
  FlatFunction fn;
  fn.flags = 0x4;
  fn.flow_db = 0;
  f.functions = {fn};
  LoadedFlat db(f);
  ASSERT_EQ(db.loaded(), 1);
  struct Row {
    const char* flow;
    uint64_t set, clear;
  };
  // Confirmation matches from byte 0 of the text, not from where Hyperscan found the pattern. In
  // "c|a|b|" both patterns are reported, but only "c" stands at the start, so bit 31 is set and
  // bit 30 is not.
  for (const Row& r : std::vector<Row>{
           {"a|b|", bit(30), bit(31)},
           {"c|a|b|", bit(31), bit(30)},  // Hyperscan finds a|b, PCRE from byte 0 does not
           {"z|", 0, bit(30) | bit(31)},  // an id past the table sets nothing
           {"x|c", 0, bit(31)},           // unstudied pattern, anchored
       }) {
    SCOPED_TRACE(r.flow);
    const uint64_t w0 = final_word0(db.function(0), r.flow);
    EXPECT_EQ(w0 & r.set, r.set) << std::hex << w0;
    EXPECT_EQ(w0 & r.clear, 0u) << std::hex << w0;
  }
}

// An argument's scan is remembered by database and argument bytes: asked
// again in any order, every argument sets exactly its own bits, confirmed
// ones included (PCRE refusing what Hyperscan reported), also for arguments
// that differ only after a NUL byte; and a database taken later is never
// answered from the earlier one's scans.
TEST(PatternScan, ArgumentScansAreRememberedByTheirBytes) {
  // Both passes use the same arguments with databases that differ in one pattern. "c|a|b" sets bit
  // 31 in the first pass and must not in the second, which a scan remembered from the first
  // database would get wrong.
  for (const char* other : {"c", "d"}) {
    FlatFile f;
    f.state_words = 1;
    f.first_confirmed_id = 40;
    f.confirms = {{30, "a\\|b"}, {31, other, 0, false}};
    f.databases = {{{"a\\|b", 40, 0}, {other, 41}, {"evil", 21}}};
    FlatFunction fn;
    fn.flags = 0x8;  // the parameter database
    fn.param_db = 0;
    f.functions = {fn};
    LoadedFlat db(f);
    ASSERT_EQ(db.loaded(), 1);
    struct Row {
      std::string arg;
      uint64_t set, clear;
    };
    const uint64_t o = std::string(other) == "c" ? bit(31) : 0;  // "c" in the text, or "d"
    // "c\0evil" and "c\0good" are equal up to the NUL byte, so a C-string comparison would mix
    // them up; bit 21 tells them apart. The explicit length 6 keeps the bytes after the NUL in the
    // std::string.
    const std::vector<Row> rows = {
        {"a|b", bit(30), bit(31) | bit(21)},
        {"c|a|b", o, bit(30) | bit(21)},  // Hyperscan finds a|b, PCRE from byte 0 does not
        {"xevil", bit(21), bit(30) | bit(31)},
        {std::string("c\0evil", 6), o | bit(21), bit(30)},
        {std::string("c\0good", 6), o, bit(30) | bit(21)},
        {"d", std::string(other) == "d" ? bit(31) : 0, bit(30) | bit(21)},
        {"", 0, bit(30) | bit(31) | bit(21)},
    };
    // The first round meets each argument new. The later rounds ask for it again after the other
    // arguments have been scanned in between.
    for (int round = 0; round < 3; ++round) {
      for (const Row& r : rows) {
        SCOPED_TRACE(other + std::string(" / ") + std::to_string(r.arg.size()) + " bytes, round " +
                     std::to_string(round));
        set_params({r.arg});
        // The flow text plays no part, since flag 0x4 is off and the function has no flow
        // database.
        const uint64_t w0 = final_word0(db.function(0), "f|");
        EXPECT_EQ(w0 & r.set, r.set) << std::hex << w0;
        EXPECT_EQ(w0 & r.clear, 0u) << std::hex << w0;
      }
    }
  }
  set_params({});
}

TEST(PatternScan, IdsOutsideTheStateAreIgnored) {
  // F = 1000 with W = 1: the database reports ids 5 and 70; 70 names no bit.
  FlatFile f;
  f.state_words = 1;
  // Puts both ids below the confirmed range, so they are taken as plain bit numbers and 70 meets
  // the size limit of the state instead of a table lookup.
  f.first_confirmed_id = 1000;
  f.databases = {{{"x", 5}, {"x", 70}}};
  FlatFunction fn;
  fn.flags = 0x4;
  fn.flow_db = 0;
  f.functions = {fn};
  LoadedFlat db(f);
  ASSERT_EQ(db.loaded(), 1);
  // Exact equality catches a stray bit: 70 reduced modulo 64 would show up as bit 6. Bit 2 comes
  // from the flow flag and bit 5 from the pattern.
  EXPECT_EQ(final_word0(db.function(0), "x"), bit(2) | bit(5));
}

TEST(PatternScan, ClearRecordsInOrder) {
  // Bits 30 and 31 start set; each record clears one when the other is
  // set. The first to run clears its bit, so the second no longer fires.
  auto file = [](bool reversed, bool fire) {
    FlatFile f;
    f.state_words = 2;
    // Bit 1 starts set and is dropped as soon as a clear record fires, which is why the first two
    // results below hold one bit only.
    f.initial_bits = {1};
    if (fire) {
      f.initial_bits.push_back(30);
      f.initial_bits.push_back(31);
    }
    FlatFunction fn;
    // Each record is the bit to clear and the bits that must be set for it. In this order the
    // first sees 31 and clears 30, and the second then misses 30, so 31 is left.
    fn.clears = {{30, {31}}, {31, {30}}};
    if (reversed) std::swap(fn.clears[0], fn.clears[1]);
    f.functions = {fn};
    return f;
  };
  {
    LoadedFlat db(file(false, true));
    ASSERT_EQ(db.loaded(), 1);
    EXPECT_EQ(final_word0(db.function(0), ""), bit(31));
  }
  {
    LoadedFlat db(file(true, true));
    ASSERT_EQ(db.loaded(), 1);
    EXPECT_EQ(final_word0(db.function(0), ""), bit(30));
  }
  {
    LoadedFlat db(file(false, false));
    ASSERT_EQ(db.loaded(), 1);
    EXPECT_EQ(final_word0(db.function(0), ""), bit(1)) << "no record fired: bit 1 stays";
  }
}

TEST(PatternScan, ClearRecordConditionInAnotherWord) {
  // The flow sets bit 100 (word 1); the record clears bit 40 when it is set.
  FlatFile f;
  // Bit 100 is bit 36 of word 1, so the condition must be read from a different word than the one
  // bit 40 is cleared in.
  f.state_words = 2;
  f.initial_bits = {1, 40};
  f.databases = {{{"go", 100}}};
  FlatFunction fn;
  fn.flags = 0x4;
  fn.flow_db = 0;
  fn.clears = {{40, {100}}, {41, {}}};  // an empty condition always fires
  f.functions = {fn};
  LoadedFlat db(f);
  ASSERT_EQ(db.loaded(), 1);
  // Bit 1 is gone although the flow missed: the record with the empty condition fired, even with
  // its own bit 41 not set.
  EXPECT_EQ(final_word0(db.function(0), "stay"), bit(2) | bit(40));
  // Bit 40 is now cleared through bit 100. That bit lies in word 1 and so does not appear in the
  // word handed back.
  EXPECT_EQ(final_word0(db.function(0), "go"), bit(2));
}

// ---- rule selection ------------------------------------------------------------

// The flow sets bit 20 ("p"), bit 70 ("q", word 1) and bit 21 ("r").
FlatFile rule_file(std::vector<FlatRule> rules) {
  FlatFile f;
  f.state_words = 2;
  f.initial_bits = {1, 5};
  f.databases = {{{"p", 20}, {"q", 70}, {"r", 21}}};
  f.groups = {{5, 0}, {6, 1}, {0, 0}};  // 0: id 5; 1: always; 2: id 0
  FlatFunction fn;
  fn.flags = 0x4;
  fn.flow_db = 0;
  fn.rules = std::move(rules);
  f.functions = {fn};
  return f;
}

// The group is an index into the file's group list, not a group id, and -1 means no group. In
// rule_file, index 0 is the group with id 5.
FlatRule rule(int32_t id, int group, std::vector<uint32_t> required, int32_t level = 0) {
  FlatRule r;
  r.id = id;
  r.group = group;
  r.required = std::move(required);
  r.level = level;
  r.name = "rule" + std::to_string(id);
  return r;
}

// Reduces the answer to the rule's id, with -1 for no rule, so rule ids in these tests must not be
// negative.
int32_t taken(const velk_pd_function* fn, const std::string& flow, int level, int group) {
  uint64_t st = 0;
  const velk_pd_rule* r = match_rules(fn, flow.data(), flow.size(), level, group, &st);
  return r == nullptr ? -1 : r->id;
}

// A rule fits when its group has the asked non-zero id or is an always group, its level is not
// below the asked one, and all its required bits are set. Among fitting rules the first of the
// list wins, whatever bits they need. In the last row, rule 1 lacks bit 70, so rule 2 is taken
// ahead of the equally fitting rule 3.
TEST(RuleSelection, Table) {
  struct Row {
    const char* what;
    std::vector<FlatRule> rules;
    std::string flow;
    int level, group;
    int32_t want;  // -1: none
  };
  const std::vector<Row> rows = {
      {"required bit missing, next rule", {rule(1, 0, {20, 21}), rule(2, 0, {20})}, "p|", 0, 5, 2},
      {"required bit in word 1", {rule(1, 0, {70}), rule(2, 0, {20})}, "p|q|", 0, 5, 1},
      {"no group never matches", {rule(1, -1, {20}), rule(2, 1, {20})}, "p|", 0, 5, 2},
      {"group id must match", {rule(1, 0, {20})}, "p|", 0, 6, -1},
      {"group 0 asked: only always groups", {rule(1, 2, {20}), rule(2, 1, {20})}, "p|", 0, 0, 2},
      {"group 0 asked, id-0 group alone", {rule(1, 2, {20})}, "p|", 0, 0, -1},
      {"always group, any id", {rule(1, 1, {20})}, "p|", 0, 123, 1},
      {"level below the one asked", {rule(1, 0, {20}, 3), rule(2, 0, {20}, 4)}, "p|", 4, 5, 2},
      {"level equal", {rule(1, 0, {20}, 4)}, "p|", 4, 5, 1},
      {"levels compare signed", {rule(1, 0, {20}, -1), rule(2, 0, {20}, 0)}, "p|", 0, 5, 2},
      {"a negative level asked", {rule(1, 0, {20}, 0)}, "p|", -1, 5, 1},
      {"no required bits: taken on any call", {rule(1, 0, {})}, "", 0, 5, 1},
      {"only initial bits required", {rule(1, 0, {1, 5})}, "", 0, 5, 1},
      {"an initial bit and a missing pattern bit", {rule(1, 0, {5, 20})}, "x", 0, 5, -1},
      {"first in list order, anchored on a higher bit",
       {rule(1, 0, {70}), rule(2, 0, {20})}, "p|q|", 0, 5, 1},
      {"first in list order, anchored on a lower bit",
       {rule(1, 0, {20}), rule(2, 0, {70})}, "p|q|", 0, 5, 1},
      {"anchored rule before an always rule", {rule(1, 0, {21}), rule(2, 0, {})}, "r|", 0, 5, 1},
      {"always rule before an anchored one", {rule(1, 0, {1}), rule(2, 0, {21})}, "r|", 0, 5, 1},
      {"same anchor, list order", {rule(1, 0, {20, 70}), rule(2, 0, {20}), rule(3, 0, {20})},
       "p|", 0, 5, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    LoadedFlat db(rule_file(r.rules));
    ASSERT_EQ(db.loaded(), 1);
    EXPECT_EQ(taken(db.function(0), r.flow, r.level, r.group), r.want);
  }
}

TEST(RuleSelection, StateWordHandedBackOnlyWithoutARule) {
  LoadedFlat db(rule_file({rule(1, 0, {20})}));
  ASSERT_EQ(db.loaded(), 1);
  // An arbitrary marker that must survive the call that returns a rule.
  uint64_t st = 0x1234;
  const std::string hit = "p|", miss = "x|";
  const velk_pd_rule* r = match_rules(db.function(0), hit.data(), hit.size(), 0, 5, &st);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(st, 0x1234u);
  // The record holds a reference into the mapped file, which velk_pd_at turns into a pointer.
  EXPECT_STREQ(reinterpret_cast<const char*>(velk_pd_at(r->name)), "rule1");
  EXPECT_EQ(match_rules(db.function(0), miss.data(), miss.size(), 0, 5, &st), nullptr);
  // Bits 1 and 5 are initial and bit 2 comes from the flow flag; the missed pattern adds nothing.
  EXPECT_EQ(st, bit(1) | bit(2) | bit(5));
  EXPECT_EQ(match_rules(db.function(0), miss.data(), miss.size(), 0, 5, nullptr), nullptr);
  // The length is 2^32 + 2, and its low half is the true size 2, so the same rule record comes
  // back. A call that used all 64 bits would read far beyond the string.
  EXPECT_EQ(match_rules(db.function(0), hit.data(), 0x100000000ull + hit.size(), 0, 5, nullptr), r)
      << "only the low 32 bits of the flow length count";
}

TEST(RuleSelection, WhiteListedRuleIsPassedOver) {
  TempDir tmp;
  const std::string script = "/var/www/site/index.php";
  const std::string wl = tmp / "rules_whitelist";
  // The one record pairs this script path with rule 7, so rule 7 is skipped for this script only.
  velk::rw::write_bytes_file(wl, velk::rw::whitelist_v4_bytes({velk::rw::WlRecord(script, {7})}));
  velk_map_ptr map{};
  velk_read_whitelist_from_file(&map, wl.c_str());

  LoadedFlat db(rule_file({rule(7, 0, {20}), rule(8, 0, {20})}));
  ASSERT_EQ(db.loaded(), 1);
  velk_set_cur_php_fname(script.c_str(), &map, 1);
  // Rules 7 and 8 need the same bit, so rule 8 is the answer only because 7 was passed over; the
  // other script below gets 7 again.
  EXPECT_EQ(taken(db.function(0), "p|", 0, 5), 8);
  velk_set_cur_php_fname("/var/www/site/other.php", &map, 1);
  EXPECT_EQ(taken(db.function(0), "p|", 0, 5), 7);

  // Drops the current script together with the pointer to the map, a local variable, before the
  // map is released.
  velk_set_cur_php_fname(nullptr, nullptr, 1);
  velk_free_rules_whitelist(&map);
  velk_free_wl_buffer();
}

// The index against the plain definition: the first rule of the list whose
// group, level and required bits fit, over random rules and calls.
TEST(RuleSelection, AgreesWithALinearWalk) {
  // A fixed seed, so a failing rule set or call comes up again on the next run.
  std::mt19937 rng(12345);
  // Three words hold bits 0 to 191, enough for the highest pattern bit, 20 + 39 * 4 = 176.
  constexpr unsigned kWords = 3, kPatterns = 40;
  FlatFile f;
  f.state_words = kWords;
  // Pattern bits are multiples of 4, so 1, 101 and 151 never coincide with one. 101 lies in word 1
  // and 151 in word 2.
  f.initial_bits = {1, 101, 151};
  std::vector<HsPattern> pats;
  for (unsigned i = 0; i < kPatterns; ++i) {
    // The closing bar keeps numbers apart: without it "k1" would also match inside "k12|" and set
    // a bit the model does not expect.
    pats.push_back({"k" + std::to_string(i) + "\\|", 20 + i * 4});  // bits 20..176
  }
  f.databases = {pats};
  f.groups = {{5, 0}, {6, 1}};
  FlatFunction fn;
  fn.flags = 0x4;
  fn.flow_db = 0;
  for (int i = 0; i < 300; ++i) {
    std::vector<uint32_t> req;
    const int n = static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) req.push_back(20 + (rng() % kPatterns) * 4);
    // About one rule in four also needs a bit that is set from the start, which mixes initial and
    // scanned bits and leaves some rules needing no scan at all.
    if (rng() % 4 == 0) req.push_back(rng() % 2 == 0 ? 101 : 151);
    // The group runs from -1 (none) over 0 (id 5) to 1 (always), and the level from 0 to 2.
    fn.rules.push_back(rule(i, static_cast<int>(rng() % 3) - 1, req, static_cast<int>(rng() % 3)));
  }
  f.functions = {fn};
  LoadedFlat db(f);
  ASSERT_EQ(db.loaded(), 1);

  for (int call = 0; call < 200; ++call) {
    std::string flow;
    // The expected state, kept beside the flow text: the three initial bits, bit 2 for the flow
    // flag, and then one bit for each pattern added below.
    std::vector<uint32_t> state_bits = {1, 2, 101, 151};
    const int n = static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) {
      const unsigned p = rng() % kPatterns;
      flow += "k" + std::to_string(p) + "|";
      state_bits.push_back(20 + p * 4);
    }
    const int level = static_cast<int>(rng() % 3);
    const int group = static_cast<int>(rng() % 3) == 0 ? 0 : 5;
    auto has = [&](uint32_t b) {
      return std::find(state_bits.begin(), state_bits.end(), b) != state_bits.end();
    };
    int32_t want = -1;
    for (const FlatRule& r : fn.rules) {
      if (r.group < 0) continue;
      const FlatGroup& g = f.groups[static_cast<size_t>(r.group)];
      // Asking for group 0 matches no group by id and leaves only the always groups.
      if (!((g.id == group && group != 0) || g.always != 0) || r.level < level) continue;
      // With an empty list all_of is true, so a rule without required bits fits any state.
      if (std::all_of(r.required.begin(), r.required.end(), has)) {
        want = r.id;
        break;
      }
    }
    ASSERT_EQ(taken(db.function(0), flow, level, group), want) << flow;
  }
}

// List order, not file order, decides: a rule list whose entries are not
// in the order of their records (and that names one record twice) gives
// the same choice as the list says.
TEST(RuleSelection, ListOrderOverFileOrder) {
  // All three rules sit in the always group, so the calls below can ask for group 0.
  FlatFile f = rule_file({rule(1, 1, {20}), rule(2, 1, {20}), rule(3, 1, {21})});
  velk::rw::FlatLayout layout;
  std::string bytes = velk::rw::flat_file_bytes(f, &layout);
  const uint64_t list = layout.functions[0].rule_list;
  const auto& rules = layout.functions[0].rules;
  for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{2}}) {
    // The file order 1, 2, 3 becomes the list 2, 1, 2. Rule 3's record stays in the file but no
    // entry refers to it.
    const uint64_t off = rules[k == 0 ? 1 : k == 1 ? 0 : 1];  // 2, 1, 2
    std::memcpy(&bytes[list + 8 * k], &off, 8);
  }
  velk_test::TempDir tmp;
  // The edited bytes must be on disk under a candidate path before the init call, which takes no
  // path of its own.
  velk_test::write_file(tmp / "p", bytes);
  velk_test::CandidatePaths paths(tmp / "p", tmp / "s");
  ASSERT_EQ(velk_pd_database_init(), 1);
  const auto* fn = reinterpret_cast<const velk_pd_function*>(velk_pd_map + layout.functions[0].record);
  // The flow "p" satisfies rules 1 and 2 alike, and the list now begins with 2.
  EXPECT_EQ(taken(fn, "p", 0, 0), 2);
  EXPECT_EQ(taken(fn, "r", 0, 0), -1) << "rule 3 is in no list";
}

TEST(PatternScan, WithoutScratchNothingIsFound) {
  FlatFile f = rule_file({rule(1, 0, {20}), rule(2, 0, {})});
  // Leaving out the database list is what leaves the scratch pointer null after an otherwise
  // successful load.
  f.database_list = false;
  LoadedFlat db(f);
  ASSERT_EQ(db.loaded(), 1);
  EXPECT_EQ(velk_pd_scratch, nullptr);
  EXPECT_EQ(taken(db.function(0), "p|", 0, 5), 2) << "the rule that needs no scan still matches";
  // Group 0 is asked here, and both rules belong to the group with id 5. No rule is taken, so the
  // state word is handed back and can be checked.
  EXPECT_EQ(final_word0(db.function(0), "p|") & bit(20), 0u);
}

TEST(PatternScan, NoneWrittenAsAllOnes) {
  FlatFile f = rule_file({rule(1, -1, {20}), rule(2, 0, {20})});
  // The marker for an absent value is all ones in this file. It has to be recognised for rule 1's
  // missing group, which makes the rule unmatchable, and for rule 2's missing name, which reads as
  // a null pointer.
  f.none = ~0ull;
  f.functions[0].rules[1].name.reset();
  LoadedFlat db(f);
  ASSERT_EQ(db.loaded(), 1);
  const std::string flow = "p|";
  const velk_pd_rule* r = match_rules(db.function(0), flow.data(), flow.size(), 0, 5, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->id, 2);
  EXPECT_EQ(velk_pd_at(r->name), nullptr);
}

TEST(PatternScan, UnknownFunctionRecordOrNoDatabase) {
  uint64_t st = 7;
  EXPECT_EQ(match_rules(nullptr, "", 0, 0, 0, &st), nullptr) << "nothing loaded";
  EXPECT_EQ(st, 7u);
  // This rule needs no bits and would be taken on any call for group 5, so the null result below
  // can only come from refusing the function pointer.
  LoadedFlat db(rule_file({rule(1, 0, {})}));
  ASSERT_EQ(db.loaded(), 1);
  // An address inside the mapping that is not the start of a function record; lying within the
  // file is not enough.
  const auto* inside = reinterpret_cast<const velk_pd_function*>(velk_pd_map + 8);
  EXPECT_EQ(match_rules(inside, "", 0, 0, 5, &st), nullptr) << "not a function record";
  EXPECT_EQ(st, 7u);
}

// The callbacks on their own: what they return tells hs_scan to go on or stop.
TEST(MatchCallbacks, ReturnValues) {
  FlatFile f;
  f.state_words = 1;
  f.first_confirmed_id = 10;
  f.confirms = {{3, "x"}};
  f.databases = {{{"x", 1}}};
  LoadedFlat db(f);
  ASSERT_EQ(db.loaded(), 1);
  // The bits the two exclusion callbacks clear start set, so that clearing them can be seen.
  uint64_t state = bit(8) | bit(9);
  const char text[] = "x";
  velk_scan_ctx ctx = {&state, reinterpret_cast<const unsigned char*>(text), 1, nullptr, nullptr};
  EXPECT_EQ(match_set_index(4, 0, 1, 0, &ctx), 0);
  // Id 10 is the first confirmed id. Its entry "x" matches the text, so it sets the entry's bit 3
  // and not bit 10.
  EXPECT_EQ(match_set_index(10, 0, 1, 0, &ctx), 0);
  EXPECT_EQ(state, bit(3) | bit(4) | bit(8) | bit(9));
  // Id 1 lies below the confirmed range and counts as a hit at once. A non-zero return makes
  // hs_scan stop, which is how the fixed checks end at their first hit.
  EXPECT_EQ(match_set_index_exclude_list_args(1, 0, 1, 0, &ctx), -3);
  EXPECT_EQ(state & (bit(7) | bit(8)), bit(7));
  EXPECT_EQ(match_set_index_exclude_list_script(1, 0, 1, 0, &ctx), -3);
  EXPECT_EQ(state & bit(9), 0u);
  EXPECT_EQ(match_set_index_domain_blak_list_args(1, 0, 1, 0, &ctx), -3);
  EXPECT_NE(state & bit(10), 0u);
  const char other[] = "y";
  // The text "y" fails the confirmation pattern "x", while the state is shared with the calls
  // above.
  velk_scan_ctx rejected = {&state, reinterpret_cast<const unsigned char*>(other), 1, nullptr, nullptr};
  for (auto cb : {match_set_index, match_set_index_exclude_list_args,
                  match_set_index_exclude_list_script, match_set_index_domain_blak_list_args}) {
    // Taken anew for each callback, because a rejected or unknown id must leave the state exactly
    // as it was.
    const uint64_t before = state;
    EXPECT_EQ(cb(10, 0, 1, 0, &rejected), 0) << "a rejected confirmation lets the scan go on";
    EXPECT_EQ(cb(11, 0, 1, 0, &rejected), 0) << "an id past the table";
    EXPECT_EQ(state, before);
  }
}

}  // namespace
