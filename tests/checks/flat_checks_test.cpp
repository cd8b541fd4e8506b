// The flat checks: the call check with its result fill, parameter-check
// mark, per-script fall-back and verdicts; the request-start scan; the
// function code; the enumeration in both database forms; and what the chain
// check and the queries give while the flat database is in use.
#include <hs/hs.h>

#include <algorithm>
#include <memory>
#include <tuple>

#include "tests/checks/support.h"

namespace checks_test {
namespace {

using velk::rw::FlatClear;
using velk::rw::FlatFile;
using velk::rw::FlatFunction;
using velk::rw::FlatRule;
using velk::rw::HsPattern;
using velk::rw::Pattern;
using velk::rw::RuleDb;
using velk::rw::ScriptRules;

// ---- enumeration helpers ---------------------------------------------------

struct Seen {
  std::string name;  // "<null>" for none
  std::string code;  // three characters, or "" for none
  int32_t hooked;
  int32_t extra;
  const velk_pd_function* record;
  bool operator==(const Seen&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.name << ", '" << s.code << "', " << s.hooked << ", " << s.extra << ", "
              << (s.record != nullptr ? "record" : "null") << "}";
  }
};

std::vector<Seen>& seen() {
  static std::vector<Seen> v;
  return v;
}

void collect(const char* name, const velk_func_code* code, int32_t hooked, int32_t extra,
             const velk_pd_function* record) {
  std::string c;
  if (code != nullptr) c = {code->letter, code->marker, code->check};
  seen().push_back({name != nullptr ? name : "<null>", c, hooked, extra, record});
}

std::vector<Seen> enumerate(int32_t (*foreach)(velk_func_foreach_cb), int32_t expected_result) {
  seen().clear();
  EXPECT_EQ(foreach(collect), expected_result);
  return seen();
}

// The flat function record named `name` of the loaded database.
const velk_pd_function* record_of(const std::string& name) {
  for (const Seen& s : enumerate(velk_pd_database_func_foreach, 1))
    if (s.name == name) return s.record;
  ADD_FAILURE() << "no function " << name;
  return nullptr;
}

// ---- the call check ----------------------------------------------------------

// State bits of the fixture. Pattern bits lie above the fixed bits 0..15.
constexpr uint32_t kNoClearBit = 1;    // starts set; a firing clear record clears it
constexpr uint32_t kParamsBit = 3;     // copied from function flag 0x8 (in the parameter mask)
constexpr uint32_t kDangerBit = 14;    // the danger-mark-or-exclude bit, set from the start
constexpr uint32_t kEvalBit = 20;      // flow pattern ^e\|
constexpr uint32_t kShellBit = 21;     // flow pattern ^s\|

FlatRule frule(int32_t id, int32_t type, std::vector<uint32_t> required,
                std::optional<std::string> name = std::nullopt, int32_t level = 0, int group = 0) {
  FlatRule r;
  r.id = id;
  r.type = type;
  r.level = level;
  r.group = group;
  r.name = std::move(name);
  r.required = std::move(required);
  return r;
}

// A function record; flag 0x4 (the flow scan) uses database 0.
FlatFunction ffunc(std::optional<std::string> name, int8_t letter, uint64_t flags,
                   std::vector<FlatRule> rules = {}, std::vector<FlatClear> clears = {}) {
  FlatFunction fn;
  fn.name = std::move(name);
  fn.letter = letter;
  fn.flags = flags;
  if ((flags & 0x4) != 0) fn.flow_db = 0;
  fn.rules = std::move(rules);
  fn.clears = std::move(clears);
  return fn;
}

// One function per case, each with the flow scan and one rule.
FlatFile call_check_file() {
  FlatFile f;
  f.signature = -7;
  f.initial_bits = {kNoClearBit, kDangerBit};
  f.databases = {{{"^e\\|", kEvalBit, HS_FLAG_SINGLEMATCH}, {"^s\\|", kShellBit, HS_FLAG_SINGLEMATCH}}};
  f.groups = {{.id = 0, .always = 1}, {.id = 7, .always = 0}};
  auto named = [](int32_t id) { return "rule " + std::to_string(id); };
  f.functions = {
      ffunc("cat80000", 'a', 0x4, {frule(80000, 0, {kEvalBit}, named(80000))}),
      ffunc("cat80000type4danger", 'b', 0x4, {frule(80000, 4, {kEvalBit, kDangerBit}, named(80000))}),
      ffunc("cat70000danger", 'c', 0x4, {frule(70000, 0, {kEvalBit, kDangerBit}, named(70000))}),
      ffunc("cat79999", 'd', 0x4, {frule(79999, 0, {kEvalBit}, named(79999))}),
      ffunc("type1", 'e', 0x4, {frule(5, 1, {kEvalBit}, named(5))}),
      ffunc("internal", 'f', 0x4, {frule(120000, 0, {kEvalBit}, named(120000))}),
      ffunc("negative", 'g', 0x4, {frule(-3, 0, {kEvalBit}, named(-3))}),
      // Flag 0x8 copies bit 3 into the state.
      ffunc("params", 'h', 0x4 | 0x8, {frule(33, 0, {kEvalBit, kParamsBit}, "needs bit 3")}),
      ffunc("nameless", 'i', 0x4, {frule(34, 0, {kEvalBit})}),
      // No rule can match; a clear record with an empty condition always fires.
      ffunc("cleared", 'j', 0x4, {frule(40, 0, {31})}, {FlatClear{.bit = 30, .condition = {}}}),
      ffunc(std::nullopt, -56, 0x4, {frule(41, 0, {31})}),
      // Rule 42 is in group 7 (not always) with level 2.
      ffunc("grouped", 'k', 0x4, {frule(42, 0, {kEvalBit}, named(42), 2, 1)}),
  };
  return f;
}

ScriptFiles any_script_rules() {
  ScriptFiles s;
  s.rules = {{"all", ScriptRules{.rules = {{.id = 301, .name = "script s", .flow_pattern = "^s\\|"},
                                           {.id = 130000, .name = "script internal", .flow_pattern = "^x\\|"},
                                           {.id = 302, .name = "script q", .flow_pattern = "^q\\|", .type = 1}}}}};
  s.list.entries = {{"*", "all"}};
  return s;
}

struct FlatCall {
  Verdict verdict;
  const char* rule_name;
};

FlatCall flat_check(const velk_pd_function* fn, const std::string& flow, int32_t log = 0,
                    int32_t level = 0, int32_t group = 0) {
  std::string buf = flow;
  velk_check_result r;
  std::memset(&r, 0xA5, sizeof r);
  velk_pd_database_check(&r, fn, buf.data(), buf.size(), log, level, group);
  EXPECT_EQ(r.spare, 0);
  return {Verdict::of(r), r.rule_name};
}

class FlatCheck : public testing::Test {
 protected:
  void SetUp() override {
    installed_ = std::make_unique<Installed>(call_check_file(), any_script_rules());
    ASSERT_EQ(installed_->load_result(), 0);
    ASSERT_EQ(velk_get_database_version(), VELK_DB_VERSION_FLAT);
    set_script("/var/www/index.php");
  }
  void TearDown() override { installed_.reset(); }

  std::unique_ptr<Installed> installed_;
};

TEST_F(FlatCheck, ResultFillAndVerdicts) {
  struct Row {
    const char* function;
    std::string flow;
    int32_t log;
    Verdict expected;
  };
  const Row rows[] = {
      {"cat80000", "e|", 0, common(80000, 1)},
      {"cat80000type4danger", "e|", 0, common(80000, 1)},
      {"cat70000danger", "e|", 0, common(70000, 2)},
      {"cat79999", "e|", 0, common(79999, 0)},
      {"type1", "e|", 0, common(5, 1)},
      {"internal", "e|", 0, internal(120000, 0)},
      {"internal", "e|", 1, internal(120000, 0)},
      {"negative", "e|", 0, common(-3, 0)},
      // No flat rule: the per-script rules (bit 1 still set).
      {"cat80000", "s|", 0, common(301, 0)},
      {"cat80000", "x|", 0, internal(130000, 0)},
      {"cat80000", "q|", 0, common(302, 1)},
      {"cat80000", "z|", 0, kNoMatch},
      {"cat80000", "z|", 1, kLogged},
      // A clear record fired: the per-script rules are not consulted.
      {"cleared", "s|", 0, kNoMatch},
      {"cleared", "s|", 1, kLogged},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(flat_check(record_of(row.function), row.flow, row.log).verdict, row.expected)
        << row.function << " on " << row.flow << " log " << row.log;
  }

  // Level and group reach the scan: rule 42 is in group 7, level 2.
  const velk_pd_function* grouped = record_of("grouped");
  EXPECT_EQ(flat_check(grouped, "e|", 0, 0, 0).verdict, kNoMatch);
  EXPECT_EQ(flat_check(grouped, "e|", 0, 0, 7).verdict, common(42));
  EXPECT_EQ(flat_check(grouped, "e|", 0, 2, 7).verdict, common(42));
  EXPECT_EQ(flat_check(grouped, "e|", 0, 3, 7).verdict, kNoMatch);

  EXPECT_STREQ(flat_check(record_of("cat80000"), "e|").rule_name, "rule 80000");
  EXPECT_EQ(flat_check(record_of("nameless"), "e|").rule_name, nullptr);
  EXPECT_STREQ(flat_check(record_of("cat80000"), "s|").rule_name, "script s");

  velk_set_logger_rce();
  EXPECT_EQ(flat_check(record_of("cat79999"), "e|").verdict, internal(79999, 0));
  EXPECT_EQ(flat_check(record_of("cat80000"), "s|").verdict, internal(301, 0));
  EXPECT_EQ(flat_check(record_of("cat80000"), "z|", 1).verdict, kLogged);
  velk_reset_logger_rce();
}

TEST_F(FlatCheck, ParameterRulesMarkTheNewestLetter) {
  velk_queue_buffer_init(0);
  velk_queue_buffer_add('s');
  velk_queue_buffer_add('e');
  ASSERT_STREQ(velk_queue_buffer_string(), "e|s|");

  EXPECT_EQ(flat_check(record_of("cat80000"), "e|s|").verdict, common(80000, 1));
  // Bit 14 is set in the state and is a parameter bit, but the rule does not
  // require it.
  EXPECT_STREQ(velk_queue_buffer_string(), "e|s|");
  EXPECT_EQ(flat_check(record_of("params"), "e|s|").verdict, common(33));
  EXPECT_STREQ(velk_queue_buffer_string(), "E|s|");
  velk_queue_buffer_init(0);
}

TEST_F(FlatCheck, ScanTimedUnderTheFunctionLetter) {
  Counters counters;
  flat_check(record_of("cat80000"), "e|");
  flat_check(record_of("cat80000"), "s|");  // the fall-back times its rules too
  flat_check(record_of("<null>"), "z|");    // letter -56, taken with its sign
  EXPECT_EQ(Counters::ids(), (std::vector<uint32_t>{400 + 'a', 301, 400 - 56, 130000, 302}));
}

TEST_F(FlatCheck, RecordOfNoLoadedDatabaseIsANonMatch) {
  velk_pd_function stray{};
  stray.letter = 'z';
  Counters counters;
  EXPECT_EQ(flat_check(&stray, "e|").verdict, kNoMatch);
  EXPECT_EQ(flat_check(&stray, "s|", 1).verdict, kLogged);
  EXPECT_TRUE(Counters::ids().empty());
}

TEST_F(FlatCheck, ChainCheckAndQueriesInFlatMode) {
  // The static root has no groups: only the per-script rules can match.
  std::string flow = "e|";
  velk_check_result r;
  velk_check_chain(nullptr, &r, 0, "system", flow.data(), flow.size(), 0, 0);
  EXPECT_EQ(Verdict::of(r), kNoMatch);
  flow = "s|";
  velk_check_chain(nullptr, &r, 0, "system", flow.data(), flow.size(), 0, 0);
  EXPECT_EQ(Verdict::of(r), common(301));
  flow = "z|";
  velk_check_chain(nullptr, &r, 1, "system", flow.data(), flow.size(), 0, 0);
  EXPECT_EQ(Verdict::of(r), kLogged);

  EXPECT_EQ(velk_get_current_db_sig(), -7);
  EXPECT_EQ(velk_is_eval_in_func_list(), 1);
  EXPECT_EQ(velk_check_fp("e|", 2, 1), 0);
  testing::internal::CaptureStdout();
  velk_print_groups_dict();
  velk_print_func_dict();
  velk_print_func_dict_letter();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---- the request-start scan ------------------------------------------------------

FlatFile rinit_file(std::optional<FlatFunction> rinit) {
  FlatFile f;
  f.initial_bits = {kNoClearBit};
  f.groups = {{.id = 0, .always = 1}, {.id = 7, .always = 0}};
  f.rinit = std::move(rinit);
  f.functions = {ffunc("system", 's', 0)};
  return f;
}

TEST(FlatRinit, NoFlatDatabase) {
  velk_check_result r;
  std::memset(&r, 0x5A, sizeof r);
  const velk_check_result before = r;
  EXPECT_EQ(velk_pd_database_check_rinit(&r, 0, 0, "", 0), 0);
  EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << "the record is not touched";
}

TEST(FlatRinit, WithoutARequestInitRecord) {
  Installed installed(rinit_file(std::nullopt));
  ASSERT_EQ(installed.load_result(), 0);
  velk_check_result r{};
  Counters counters;
  EXPECT_EQ(velk_pd_database_check_rinit(&r, 0, 0, "", 0), 1);
  EXPECT_EQ(Verdict::of(r), kNoMatch);
  EXPECT_TRUE(Counters::ids().empty());
}

TEST(FlatRinit, RequestInitRecordDecides) {
  // Function flag 0x10 copies bit 4 into the state, which both rules need.
  const FlatFunction start = ffunc("rinit", 0, 0x10, {frule(90000, 0, {4}, "grouped", 2, 1),
                                                       frule(120002, 0, {4}, "always")});
  Installed installed(rinit_file(start));
  ASSERT_EQ(installed.load_result(), 0);
  set_script("/var/www/index.php");

  // The flat part alone: no verdicts.
  {
    Counters counters;
    velk_check_result r{};
    EXPECT_EQ(velk_pd_database_check_rinit(&r, 0, 0, "", 0), 1);
    EXPECT_EQ(Verdict::of(r), common(120002));
    EXPECT_STREQ(r.rule_name, "always");
    EXPECT_EQ(Counters::ids(), std::vector<uint32_t>{VELK_COUNTER_ID_PD_RINIT});
  }
  // Through the request-start chain check, which adds the verdicts.
  struct Row {
    int32_t level;
    int32_t group;
    int32_t log;
    Verdict expected;
  };
  const Row rows[] = {
      {0, 0, 0, internal(120002)},
      {0, 7, 0, common(90000, 1)},
      {2, 7, 0, common(90000, 1)},
      {3, 7, 0, kNoMatch},
      {3, 7, 1, kLogged},
  };
  for (const Row& row : rows) {
    velk_check_result r;
    std::memset(&r, 0xA5, sizeof r);
    velk_check_chain_rinit(&r, row.log, row.level, row.group, "/srv/app/config.php");
    EXPECT_EQ(Verdict::of(r), row.expected) << row.level << "/" << row.group << "/" << row.log;
  }
}

// ---- function code and enumeration -------------------------------------------------

TEST(FlatMakeInfo, ThreeCharacterCode) {
  struct Row {
    int8_t letter;
    uint64_t flags;
    const char* expected;
  };
  const Row rows[] = {
      {'s', 0, "s00"},
      {'s', 0x1, "sd@"},
      {'s', 0x801, "sdP"},
      {'m', 0x800, "md@"},
      {'x', 0x2, "xd0"},        // no parameter bit, no bit 0
      {'x', 0x4, "xd0"},        // the flow scan reads no parameter
      {'p', 0x8, "pd@"},
      {'p', 0x4000, "pd@"},
      {'p', 0x8000, "pd0"},     // above the mask
      {'q', 0x7DE9, "qdP"},
  };
  for (const Row& row : rows) {
    velk_pd_function fn{};
    fn.letter = row.letter;
    fn.flags = row.flags;
    char out[4] = {'#', '#', '#', '#'};
    velk_pd_database_make_info(&fn, out);
    EXPECT_EQ(std::string(out, 3), row.expected) << std::hex << row.flags;
    EXPECT_EQ(out[3], '#') << "no terminator";
    EXPECT_EQ(velk_get_params_flags(out), (row.expected[2] - '0')) << std::hex << row.flags;
  }
}

TEST(FuncForeach, NothingLoaded) {
  EXPECT_TRUE(enumerate(velk_pd_database_func_foreach, 0).empty());
  EXPECT_TRUE(enumerate(velk_func_foreach, 0).empty());
}

TEST(FuncForeach, FlatDatabaseFopenFirstThenTheList) {
  FlatFile f;
  f.rinit = ffunc("request start", 'r', 0);
  f.fopen = ffunc("fopen", 'f', 0x1001);
  f.functions = {ffunc("system", 's', 0), ffunc(std::nullopt, 0, 1), ffunc("mail", 'm', 0x800)};
  Installed installed(f);
  ASSERT_EQ(installed.load_result(), 0);

  const std::vector<Seen> flat = enumerate(velk_pd_database_func_foreach, 1);
  ASSERT_EQ(flat.size(), 4u) << "the request-init record is not enumerated";
  const std::vector<std::tuple<std::string, int32_t, int32_t, std::string>> expected = {
      {"fopen", 1, 1, "fdP"}, {"system", 1, 0, "s00"}, {"<null>", 0, 1, std::string("\0d@", 3)},
      {"mail", 1, 0, "md@"}};
  for (size_t i = 0; i < flat.size(); ++i) {
    const auto& [name, hooked, extra, code] = expected[i];
    EXPECT_EQ(flat[i].name, name);
    EXPECT_EQ(flat[i].hooked, hooked) << name;
    EXPECT_EQ(flat[i].extra, extra) << name;
    EXPECT_EQ(flat[i].code, "") << name;
    ASSERT_NE(flat[i].record, nullptr) << name;
    char info[3];
    velk_pd_database_make_info(flat[i].record, info);
    EXPECT_EQ(std::string(info, 3), code) << name;
  }
  EXPECT_EQ(enumerate(velk_func_foreach, 1), flat);
}

TEST(FuncForeach, RegionDumpDictionaries) {
  RuleDb db;
  db.functions = {{"system", "s04"}, {"eval", "e00"}, {"mail", "m12"}};
  db.func_extra = {"eval", "only_extra", "mail"};
  Installed installed(db);
  ASSERT_EQ(installed.load_result(), 0);

  EXPECT_TRUE(enumerate(velk_pd_database_func_foreach, 0).empty());
  const std::vector<Seen> got = enumerate(velk_func_foreach, 0);
  ASSERT_EQ(got.size(), 4u);
  // The functions in their map order, then the extra-only names.
  std::vector<Seen> functions(got.begin(), got.begin() + 3);
  std::sort(functions.begin(), functions.end(),
            [](const Seen& a, const Seen& b) { return a.name < b.name; });
  EXPECT_EQ(functions, (std::vector<Seen>{{"eval", "e00", 1, 1, nullptr},
                                          {"mail", "m12", 1, 1, nullptr},
                                          {"system", "s04", 1, 0, nullptr}}));
  EXPECT_EQ(got[3], (Seen{"only_extra", "", 0, 1, nullptr}));
}

}  // namespace
}  // namespace checks_test
