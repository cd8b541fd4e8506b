// Rule records through the region rule-file writer: every file kind is
// written, restored as a relocated copy and as a mapped dump, reached through
// pointer-table entry 0 and walked; every stored expression is run with
// pcre_exec on the restored copy and compared with a fresh compilation.

#include <gtest/gtest.h>
#include <pcre.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "containers/containers.h"
#include "include/brp_storage.h"
#include "include/velk/records.h"
#include "ruledb/ruledb.h"
#include "rulewriter/rule_db_writer.h"
#include "rulewriter/script_rules_writer.h"
#include "tests/support/temp_dir.h"

namespace {

using velk::rw::FpSet;
using velk::rw::Group;
using velk::rw::Matcher;
using velk::rw::Pattern;
using velk::rw::Rule;
using velk::rw::RuleDb;
using velk::rw::ScriptList;
using velk::rw::ScriptRules;
using velk_test::TempDir;

// ---- Loading ------------------------------------------------------------------

enum class Form { Restored, Mapped };

// The returned string becomes the last part of each parameterised test's name, as in
// BothForms/RuleDbRoundTrip.EveryRuleFieldSurvives/Mapped. googletest accepts just letters, digits
// and underscores there, and the names must differ between parameters.
std::string form_name(const ::testing::TestParamInfo<Form>& info) {
  return info.param == Form::Restored ? "Restored" : "Mapped";
}

// A region loaded from a file, released on destruction.
class Loaded {
 public:
  // path is the region dump; the mapped form reads path + "dump".
  Loaded(Form form, const std::string& path) {
    // The two forms differ in who picks the release function: a restored copy is released with
    // free, while the mapped loader hands its own function back through release_. Whichever it is
    // has to be kept with the pointer until destruction.
    if (form == Form::Restored) {
      data_ = brp_restore_dump(path.c_str(), BRP_SCRAMBLE_KEY);
      release_ = free;
    } else {
      data_ = brp_restore_mmap_dump((path + "dump").c_str(), &release_);
    }
    // A failed load leaves size_ at 0 and data_ null, so the destructor releases nothing. Tests
    // assert data() before they touch root().
    if (data_ != nullptr) size_ = brp_get_region_size(data_);
  }
  ~Loaded() {
    if (data_ != nullptr) release_(data_);
  }
  // The object owns its region, so a copy would release the same memory a second time.
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  void* data() const { return data_; }
  void* root() const { return brp_get_pointer_with_number(data_, 0); }
  // True when the n bytes at p lie inside this copy of the region.
  bool inside(const void* p, uint64_t n = 1) const {
    // The comparison works on offsets and subtracts instead of adding n to the address, so a huge
    // n cannot wrap around and pass. In a 100-byte region a pointer at offset 96 is accepted with
    // n = 4 (4 <= 100 - 96) and rejected with n = 5. A null p is rejected whatever the region.
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(data_);
    return p != nullptr && a >= b && a - b <= size_ && n <= size_ - (a - b);
  }

 private:
  void* data_ = nullptr;
  void (*release_)(void*) = nullptr;
  uint64_t size_ = 0;
};

// ---- Stored expressions ---------------------------------------------------------

struct Fresh {
  std::vector<unsigned char> code;
  std::vector<unsigned char> study;
  // Stays -1 when the expression does not compile; expect_stored_regex starts its own variable at
  // -2, so two values that were never filled in cannot compare equal.
  int min_length = -1;
};

// The same expression compiled here, as the reference for the stored bytes.
Fresh compile_fresh(const std::string& source, int options) {
  const char* err = nullptr;
  int off = 0;
  pcre* re = pcre_compile(source.c_str(), options, &err, &off, nullptr);
  // A fatal ASSERT needs a function returning void, so a failed compilation is recorded here and
  // the caller gets an empty Fresh.
  EXPECT_NE(re, nullptr) << source;
  Fresh f;
  if (re == nullptr) return f;
  size_t size = 0;
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
  // PCRE_INFO_SIZE gives the length of the whole compiled block, header included, and the block is
  // contiguous, so copying that many bytes captures all that the stored code is compared with. The
  // copy has to be taken before pcre_free below.
  f.code.assign(reinterpret_cast<unsigned char*>(re), reinterpret_cast<unsigned char*>(re) + size);
  // PCRE_STUDY_EXTRA_NEEDED makes pcre_study return a block even when studying finds nothing
  // useful. Without it the result could be null for such an expression, and the study_data read
  // below relies on having a block.
  pcre_extra* extra = pcre_study(re, PCRE_STUDY_EXTRA_NEEDED, &err);
  size_t study_size = 0;
  pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &study_size);
  auto* sb = static_cast<unsigned char*>(extra->study_data);
  f.study.assign(sb, sb + study_size);
  pcre_fullinfo(re, extra, PCRE_INFO_MINLENGTH, &f.min_length);
  pcre_free_study(extra);
  pcre_free(re);
  return f;
}

int exec(const void* code, const void* extra, const std::string& subject, int options) {
  // PCRE wants a multiple of three here: the first two thirds hold offset pairs and the rest is
  // its workspace. 30 ints leave room for the whole match and nine groups, so an expression with
  // no more groups than that returns a positive count on a match and a negative code otherwise,
  // which is what the callers' "> 0" tests.
  int ovector[30];
  return pcre_exec(static_cast<const pcre*>(code), static_cast<const pcre_extra*>(extra),
                   subject.data(), static_cast<int>(subject.size()), 0, options, ovector, 30);
}

struct Subject {
  std::string text;
  bool matches;
};

// code (and extra when studied) must lie in the region, equal a fresh
// compilation byte for byte, and decide every subject as expected, both with
// the start optimisation (which reads the study data) and without it (as the
// engine runs them).
void expect_stored_regex(const Loaded& r, const void* code, const void* extra, int32_t size,
                         const std::string& source, int options, bool studied,
                         const std::vector<Subject>& subjects) {
  // Puts the expression in each failure message raised below, since many tests share this helper
  // and the reported line alone would not tell which expression failed.
  SCOPED_TRACE("expression " + source);
  const Fresh fresh = compile_fresh(source, options);
  // The bounds check must come before the memcmp and be fatal: a pointer left unrelocated would
  // otherwise be read. It ends this helper alone; the calling test carries on.
  ASSERT_TRUE(r.inside(code, fresh.code.size()));
  EXPECT_EQ(size, static_cast<int32_t>(fresh.code.size()));
  EXPECT_EQ(std::memcmp(code, fresh.code.data(), fresh.code.size()), 0);
  // Converting a pattern of this host's order leaves it as it is.
  EXPECT_EQ(pcre_pattern_to_host_byte_order(static_cast<pcre*>(const_cast<void*>(code)),
                                            static_cast<pcre_extra*>(const_cast<void*>(extra)), nullptr),
            0);
  EXPECT_EQ(std::memcmp(code, fresh.code.data(), fresh.code.size()), 0);
  if (studied) {
    ASSERT_TRUE(r.inside(extra, sizeof(pcre_extra)));
    pcre_extra e;
    std::memcpy(&e, extra, sizeof e);
    // Exact equality, not a bit test: a further flag would tell pcre_exec to use another field of
    // the block, such as match limits, JIT code or character tables. The two null checks below
    // cover pointers that could not stay valid once saved to a file.
    EXPECT_EQ(e.flags, static_cast<unsigned long>(PCRE_EXTRA_STUDY_DATA));
    EXPECT_EQ(e.executable_jit, nullptr);
    EXPECT_EQ(e.tables, nullptr);
    // The study block hangs off pcre_extra by a second pointer, which needs relocating separately,
    // so it gets its own bounds check before its bytes are compared.
    ASSERT_TRUE(r.inside(e.study_data, fresh.study.size()));
    EXPECT_EQ(std::memcmp(e.study_data, fresh.study.data(), fresh.study.size()), 0);
    int min_length = -2;
    pcre_fullinfo(static_cast<const pcre*>(code), static_cast<const pcre_extra*>(extra),
                  PCRE_INFO_MINLENGTH, &min_length);
    EXPECT_EQ(min_length, fresh.min_length);
  } else {
    EXPECT_EQ(extra, nullptr);
  }
  for (const Subject& s : subjects) {
    // Study data can reject a subject before matching begins, through the minimum length or the
    // set of starting bytes. Damaged study data could therefore change the first result while the
    // second, run with the optimisation off, stays right; comparing both separates the two.
    EXPECT_EQ(exec(code, extra, s.text, 0) > 0, s.matches) << s.text;
    EXPECT_EQ(exec(code, extra, s.text, PCRE_NO_START_OPTIMIZE) > 0, s.matches) << s.text;
  }
}

void expect_slot(const Loaded& r, const velk_pattern& slot, const std::string& source,
                 const std::vector<Subject>& subjects, int options = 0, bool studied = true) {
  // The extra byte is the terminating NUL: for ^e\| the four characters need five bytes inside the
  // region before EXPECT_STREQ may read them.
  ASSERT_TRUE(r.inside(slot.text, source.size() + 1));
  EXPECT_STREQ(slot.text, source.c_str());
  expect_stored_regex(r, slot.code, slot.extra, slot.size, source, options, studied, subjects);
}

std::string text_at(const Loaded& r, const char* p) {
  // Null counts as outside, so a null pointer is recorded as a failure and then yields "<null>",
  // because building a std::string from null is undefined. The check is non-fatal because the
  // function returns a value.
  EXPECT_TRUE(r.inside(p));
  return p != nullptr ? std::string(p) : std::string("<null>");
}

// ---- Maps and sets ----------------------------------------------------------------

// Keys in iteration order, checking that every node, key and value lies in
// the region.
std::vector<std::string> map_keys(const Loaded& r, const velk_map_ptr& m) {
  std::vector<std::string> keys;
  if (m.core.bucket_count != 0) {
    // Each bucket is one 8-byte pointer, so eight buckets need 64 bytes. An empty map has no
    // bucket array, which is why the count is tested first.
    EXPECT_TRUE(r.inside(m.core.buckets, 8ull * m.core.bucket_count));
  }
  map_iter it = map_iter_();
  while (const char* key = map_next_(&m.core, &it)) {
    EXPECT_TRUE(r.inside(it.node, MAP_NODE_KEY_OFFSET));
    EXPECT_TRUE(r.inside(map_value_(&it)));
    keys.emplace_back(key);
  }
  // Walking the buckets and reading the stored count are independent, so a node dropped from a
  // chain or a wrong count shows up here.
  EXPECT_EQ(keys.size(), m.core.node_count);
  return keys;
}

// The iteration order a heap map takes after the same insertions.
std::vector<std::string> heap_order(const std::vector<std::string>& inserted, int value_size) {
  map_core m{};
  // The order test compares keys alone, so the values can be zeros; value_size just has to cover
  // what map_set_ is told to read from the buffer.
  std::vector<char> zero(static_cast<size_t>(value_size), 0);
  for (const std::string& k : inserted) EXPECT_EQ(map_set_(&m, k.c_str(), zero.data(), value_size), 0);
  std::vector<std::string> keys;
  map_iter it = map_iter_();
  while (const char* key = map_next_(&m, &it)) keys.emplace_back(key);
  // The keys were copied into std::string inside the loop, so they outlive the map's nodes.
  map_deinit_(&m);
  return keys;
}

std::string reversed(std::string s) { return {s.rbegin(), s.rend()}; }

// Items in index order (un-reversed), checking they lie in the region.
std::vector<std::string> set_items(const Loaded& r, const velk_rev_ordered_set& s) {
  std::vector<std::string> out;
  // An empty set has a null items pointer, as MinimalRulesKeepTheirDefaults checks, so the bounds
  // check below would wrongly fail for it.
  if (s.count == 0) return out;
  EXPECT_TRUE(r.inside(s.items, 8ull * s.count));
  // The set stores the base address of its region, and that has to be the address of this copy,
  // not of the region the writer built.
  EXPECT_EQ(s.region, r.data());
  for (uint32_t i = 0; i < s.count; i++) out.push_back(reversed(text_at(r, s.items[i].item)));
  return out;
}

// Returns the index of the item equal to q, or -1. Indexes count in reversed-byte order, the order
// set_items lists.
int find(const velk_rev_ordered_set& s, const std::string& q) {
  return velk_rev_ordered_find(&s, q.data(), static_cast<uint32_t>(q.size()));
}
// Returns the index of a stored item that q ends with, or -1: for "/srv/app/conf.php" it finds the
// item "conf.php". The stored item is the suffix and q the longer string, not the other way round.
int find_partial(const velk_rev_ordered_set& s, const std::string& q) {
  return velk_rev_ordered_find_partial(&s, q.data(), static_cast<uint32_t>(q.size()));
}

// ---- The database under test ------------------------------------------------------

const std::string kFlowAny = "^(?:[a-z]\\|)*e\\|";

// Every field of a rule set to something of its own.
Rule full_rule() {
  return Rule{
      .id = 6,
      .name = "upload to shell",
      .flow_pattern = "^F\\|(?:[a-z]\\|)*e\\|",
      .mark_mode = 1,
      .param_matcher = Matcher::regex("\\.php$"),
      .param0_matcher = Matcher::prefix("/tmp/"),
      .param1_matcher = Matcher::regex(Pattern::regex("^w", PCRE_CASELESS, false)),
      .param_suffix = ".phtml",
      .script_kind = VELK_SCRIPT_REGEX,
      .script_text = "upload.php",
      .script_code = "upload\\.php$",
      .mail_check = 1,
      .level = 3,
      .func_names = std::vector<std::string>{"fopen", "file_put_contents", "move_uploaded_file"},
      .use_func_names = 1,
      .type = 4,
      .match_mode = VELK_MATCH_DANGER_MARK_OR_EXCLUDE,
      .use_targets = 1,
      .targets = {"shell.php", "cmd.php", "x"},
      .fp_set = {.chains = {{"/var/www/ok.php", {"^F\\|e\\|$"}}}},
      .flags = VELK_RULE_FLAG_REFUSE_TARGET_SCRIPT | VELK_RULE_FLAG_REQUEST_START,
      .first_char = 'F',
      .literal = "F|e|",
      .literal_len = 2,
      .flow_match = 2,
  };
}

// The order of entries matters to the tests. Rules are expected back in this order, heap_order is
// fed the keys in the order they are inserted here, while targets and false-positive names are
// deliberately unsorted so that the writer's sorting is visible. Rule 5 is referenced from both
// groups to test sharing, and the 64-bit id has nonzero upper bits to catch truncation.
RuleDb make_db() {
  RuleDb db;
  db.param_patterns = {{Pattern("(?:system|passthru)\\s*\\("), 1},
                       {Pattern::regex("base64_decode", PCRE_CASELESS)}};
  db.functions = {{"system", "s04"}, {"eval", "e02"}, {"fopen", "f00"},
                  {"mail", "m.0"}, {"include", "i04"}};
  db.domains = {"evil.example", "bad.test", "c2.invalid"};
  db.letters = {{"s", "system"}, {"e", "eval"}, {"f", "fopen"}};
  db.func_extra = {"system", "mail"};
  db.fp_set = FpSet{.chains = {{"index.php", {"^s\\|e\\|", Pattern::text_only("A")}},
                               {"***", {"^f\\|"}},
                               {"admin/tool.php", {}}}};
  db.signature = 0x1122334455667788;
  db.targets = {"wp-config.php", "conf.php", "/etc/passwd"};
  db.rules = {
      {.id = 5, .name = "eval chain", .flow_pattern = "^e\\|"},
      full_rule(),
      {.id = 7, .name = "literal", .flow_pattern = Pattern::text_only("s|"), .literal = "s|e|",
       .flow_match = VELK_FLOW_MATCH_LITERAL},
      {.id = 8, .name = "first char", .first_char = 'M', .flow_match = VELK_FLOW_MATCH_FIRST_CHAR},
      {.id = 0xFFFFFFFF00000009ull, .name = "high id", .flow_pattern = kFlowAny, .level = 1},
  };
  db.groups = {{.id = 1, .name = "always", .always = 1, .refs = {5, 6, 7}},
               {.id = 2, .name = "uploads", .refs = {8, 0xFFFFFFFF00000009ull, 5}}};
  return db;
}

class RuleDbRoundTrip : public ::testing::TestWithParam<Form> {
 protected:
  // The files are written once for the suite, and write leaves both the region dump and its mapped
  // companion, so one call serves both parameters. Each test then loads a copy of its own in SetUp
  // and may modify it without affecting the next.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    make_db().write(*dir_ / ".rules");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use root_
    // without checking it again.
    loaded_ = std::make_unique<Loaded>(GetParam(), *dir_ / ".rules");
    ASSERT_NE(loaded_->data(), nullptr);
    root_ = static_cast<velk_global_data*>(loaded_->root());
    ASSERT_TRUE(loaded_->inside(root_, sizeof(velk_global_data)));
  }

  static TempDir* dir_;
  std::unique_ptr<Loaded> loaded_;
  velk_global_data* root_ = nullptr;
};

TempDir* RuleDbRoundTrip::dir_ = nullptr;

TEST_P(RuleDbRoundTrip, GroupsReferenceTheRulesInCheckOrder) {
  const Loaded& r = *loaded_;
  struct Expected {
    uint32_t id;
    std::string name;
    int32_t always;
    std::vector<uint64_t> rule_ids;
  };
  const std::vector<Expected> expected = {{1, "always", 1, {5, 6, 7}},
                                          {2, "uploads", 0, {8, 0xFFFFFFFF00000009ull, 5}}};
  // Holds the address at which each rule id was first met. Rule 5 is entered by group 1; when
  // group 2 reaches it, emplace reports it as already present and the two addresses must be equal.
  // The all-rules walk further down uses the same table.
  std::map<uint64_t, const velk_rule*> first_seen;
  size_t g = 0;
  for (const velk_chain_group* group = root_->groups; group != nullptr; group = group->next, g++) {
    // Besides protecting the index into expected, this stops the walk at a third group, so a list
    // that loops back on itself cannot run for ever.
    ASSERT_LT(g, expected.size());
    ASSERT_TRUE(r.inside(group, sizeof *group));
    EXPECT_EQ(group->id, expected[g].id);
    EXPECT_EQ(text_at(r, group->name), expected[g].name);
    EXPECT_EQ(group->always, expected[g].always);
    std::vector<uint64_t> ids;
    for (const velk_rule_ref* ref = group->refs; ref != nullptr; ref = ref->next) {
      ASSERT_TRUE(r.inside(ref, sizeof *ref));
      ASSERT_TRUE(r.inside(ref->rule, VELK_RULE_RECORD_SIZE));
      const uint64_t id = ref->rule->id;
      ids.push_back(id);
      // A rule referenced from two groups is one record.
      auto [it, fresh] = first_seen.emplace(id, ref->rule);
      if (!fresh) {
        EXPECT_EQ(it->second, ref->rule);
      }
    }
    EXPECT_EQ(ids, expected[g].rule_ids);
  }
  // The loop would also end quietly on a list that is too short; this catches it.
  EXPECT_EQ(g, expected.size());

  // The all-rules list reaches every referenced rule, in description order.
  std::vector<uint64_t> all;
  for (const velk_rule* rule = root_->rules; rule != nullptr; rule = rule->next) {
    ASSERT_TRUE(r.inside(rule, VELK_RULE_RECORD_SIZE));
    const uint64_t id = rule->id;
    all.push_back(id);
    if (first_seen.count(id)) {
      EXPECT_EQ(first_seen[id], rule);
    }
  }
  EXPECT_EQ(all, (std::vector<uint64_t>{5, 6, 7, 8, 0xFFFFFFFF00000009ull}));
  // The reported chain id is the low 32 bits as i32.
  const velk_rule* last = root_->rules->next->next->next->next;
  EXPECT_EQ(static_cast<int32_t>(last->id), 9);
}

TEST_P(RuleDbRoundTrip, EveryRuleFieldSurvives) {
  const Loaded& r = *loaded_;
  const velk_rule* rule = root_->rules->next;  // id 6, every field set
  // Fatal, because the rest of the test reads the record as the one built by full_rule and would
  // otherwise report a long run of misleading differences.
  ASSERT_EQ(rule->id, 6u);
  EXPECT_EQ(text_at(r, rule->name), "upload to shell");
  expect_slot(r, rule->flow_pattern, "^F\\|(?:[a-z]\\|)*e\\|", {{"F|a|e|", true}, {"f|e|", false}});
  EXPECT_EQ(rule->mark_mode, 1);

  // Copying the matcher copies just its pointers, which still point into the region, so the bounds
  // checks hold for the copy too.
  const velk_param_matcher any = rule->param_matcher;
  EXPECT_EQ(any.kind, VELK_MATCHER_REGEX);
  EXPECT_EQ(any.text_len, 6);
  expect_slot(r, any.pattern, "\\.php$", {{"/x/a.php", true}, {"/x/a.php5", false}});
  const velk_param_matcher p0 = rule->param0_matcher;
  EXPECT_EQ(p0.kind, VELK_MATCHER_PREFIX);
  EXPECT_EQ(p0.text_len, 5);
  EXPECT_EQ(text_at(r, p0.pattern.text), "/tmp/");
  // A prefix matcher is compared as text, so its slot carries the string and its length, 5 for
  // "/tmp/", with no compiled code behind it.
  EXPECT_EQ(p0.pattern.size, 0);
  EXPECT_EQ(p0.pattern.code, nullptr);
  EXPECT_EQ(p0.pattern.extra, nullptr);
  const velk_param_matcher p1 = rule->param1_matcher;
  EXPECT_EQ(p1.kind, VELK_MATCHER_REGEX);
  expect_slot(r, p1.pattern, "^w", {{"WWW", true}, {"www", true}, {"a", false}}, PCRE_CASELESS,
              /*studied=*/false);

  EXPECT_EQ(text_at(r, rule->param_suffix), ".phtml");
  EXPECT_EQ(rule->param_suffix_len, 6u);
  EXPECT_EQ(rule->script_kind, VELK_SCRIPT_REGEX);
  EXPECT_EQ(text_at(r, rule->script_text), "upload.php");
  EXPECT_EQ(rule->script_text_len, 10u);
  // The script expression has code and size fields but no study block, so null is passed for extra
  // and studied is false.
  expect_stored_regex(r, rule->script_code, nullptr, rule->script_size, "upload\\.php$", 0, false,
                      {{"/var/www/upload.php", true}, {"/var/www/upload.php.txt", false}});
  EXPECT_EQ(rule->mail_check, 1);
  EXPECT_EQ(rule->level, 3);

  ASSERT_TRUE(r.inside(rule->func_names, sizeof(velk_map_ptr)));
  for (const char* f : {"fopen", "file_put_contents", "move_uploaded_file"})
    EXPECT_NE(map_get_(&rule->func_names->core, f), nullptr) << f;
  EXPECT_EQ(map_get_(&rule->func_names->core, "system"), nullptr);
  EXPECT_EQ(rule->use_func_names, 1);
  EXPECT_EQ(rule->type, 4);
  EXPECT_EQ(rule->match_mode, VELK_MATCH_DANGER_MARK_OR_EXCLUDE);
  EXPECT_EQ(rule->use_targets, 1);

  // Sorted by reversed bytes: "php.dmc" < "php.llehs" < "x".
  EXPECT_EQ(set_items(r, rule->targets), (std::vector<std::string>{"cmd.php", "shell.php", "x"}));
  EXPECT_EQ(rule->targets.capacity, 3u);
  // The query ends with "shell.php", which sits at index 1 in the sorted list even though
  // full_rule names it first.
  EXPECT_EQ(find_partial(rule->targets, "/up/shell.php"), 1);

  const velk_fp_set& fp = rule->fp_set;
  ASSERT_EQ(fp.chain_count, 1);
  ASSERT_TRUE(r.inside(fp.chains, sizeof(velk_fp_chain)));
  // The index found in names is also the index into chains, so name 0 must belong to chain 0.
  EXPECT_EQ(find(fp.names, "/var/www/ok.php"), 0);
  const velk_rule* entry = fp.chains[0].head;
  ASSERT_TRUE(r.inside(entry, VELK_RULE_RECORD_SIZE));
  expect_slot(r, entry->flow_pattern, "^F\\|e\\|$", {{"F|e|", true}, {"F|e|a|", false}});
  EXPECT_EQ(entry->next, nullptr);

  // The false-positive entry is a rule record as well, but it hangs from its own chain; the main
  // list must go straight on to rule 7.
  EXPECT_EQ(rule->next, root_->rules->next->next);
  EXPECT_EQ(rule->flags, VELK_RULE_FLAG_REFUSE_TARGET_SCRIPT | VELK_RULE_FLAG_REQUEST_START);
  EXPECT_EQ(rule->first_char, 'F');
  EXPECT_EQ(text_at(r, rule->literal), "F|e|");
  EXPECT_EQ(rule->literal_len, 2u);  // an explicit length wins over the text's
  EXPECT_EQ(rule->flow_match, 2);

  // Reserved bytes are zero, the unread tail included.
  const auto* bytes = reinterpret_cast<const unsigned char*>(rule);
  // Each pair is a half-open range, so {0x044, 0x048} covers the four bytes 0x44 to 0x47. Naming
  // std::pair in the first element fixes the element type of the whole list, which lets the others
  // be plain braces. The offsets follow the record layout and must move with it.
  for (auto [from, to] : {std::pair{0x044, 0x048}, {0x104, 0x108}, {0x11c, 0x120}, {0x128, 0x140},
                          {0x148, 0x150}, {0x1b5, 0x1b8}, {0x1cc, 0x1d0}})
    for (int i = from; i < to; i++) EXPECT_EQ(bytes[i], 0) << "offset " << i;
}

TEST_P(RuleDbRoundTrip, MinimalRulesKeepTheirDefaults) {
  const Loaded& r = *loaded_;
  const velk_rule* eval = root_->rules;
  EXPECT_EQ(text_at(r, eval->name), "eval chain");
  expect_slot(r, eval->flow_pattern, "^e\\|", {{"e|s|", true}, {"s|e|", false}});
  EXPECT_EQ(eval->flow_match, 0);
  EXPECT_EQ(eval->param_matcher.kind, 0);
  EXPECT_EQ(eval->param_suffix, nullptr);
  EXPECT_EQ(eval->script_code, nullptr);
  EXPECT_EQ(eval->script_size, 0);
  EXPECT_EQ(eval->func_names, nullptr);
  EXPECT_EQ(eval->targets.items, nullptr);
  EXPECT_EQ(eval->targets.count, 0u);
  EXPECT_EQ(eval->fp_set.chain_count, 0);
  EXPECT_EQ(eval->fp_set.chains, nullptr);

  const velk_rule* literal = eval->next->next;
  EXPECT_EQ(literal->flow_match, VELK_FLOW_MATCH_LITERAL);
  EXPECT_EQ(text_at(r, literal->literal), "s|e|");
  // No length was given for this rule, so it is taken from the text: "s|e|" has four characters.
  // Compare rule 6, where an explicit 2 is kept.
  EXPECT_EQ(literal->literal_len, 4u);
  EXPECT_EQ(text_at(r, literal->flow_pattern.text), "s|");
  EXPECT_EQ(literal->flow_pattern.size, 0);
  EXPECT_EQ(literal->flow_pattern.code, nullptr);

  const velk_rule* first = literal->next;
  EXPECT_EQ(first->flow_match, VELK_FLOW_MATCH_FIRST_CHAR);
  EXPECT_EQ(first->first_char, 'M');
  // This rule has no flow pattern at all, so even the text is null, unlike the text-only slot of
  // the rule before it, which keeps its string.
  EXPECT_EQ(first->flow_pattern.text, nullptr);
  EXPECT_EQ(first->flow_pattern.size, 0);

  const velk_rule* high = first->next;
  expect_slot(r, high->flow_pattern, kFlowAny, {{"a|b|e|", true}, {"a|b|", false}});
  EXPECT_EQ(high->level, 1);
  EXPECT_EQ(high->next, nullptr);
}

TEST_P(RuleDbRoundTrip, RootMapsAnswerLookupsAndKeepTheirOrder) {
  const Loaded& r = *loaded_;
  const std::map<std::string, std::string> codes = {
      {"system", "s04"}, {"eval", "e02"}, {"fopen", "f00"}, {"mail", "m.0"}, {"include", "i04"}};
  for (const auto& [name, code] : codes) {
    const auto* v = static_cast<const char*>(map_get_(&root_->functions.core, name.c_str()));
    ASSERT_TRUE(r.inside(v, 4)) << name;
    // Function codes are stored as three characters plus a NUL, four bytes in all, so "s04" is
    // compared together with its terminator.
    EXPECT_EQ(std::string(v, 4), code + '\0') << name;
  }
  EXPECT_EQ(map_get_(&root_->functions.core, "exec"), nullptr);
  EXPECT_EQ(root_->functions.core.bucket_count, 8u);
  // The expected keys are written out in insertion order; taking them from codes would not do,
  // because std::map iterates in sorted order.
  EXPECT_EQ(map_keys(r, root_->functions),
            heap_order({"system", "eval", "fopen", "mail", "include"}, 4));

  const std::vector<std::string> domains = {"evil.example", "bad.test", "c2.invalid"};
  for (const std::string& d : domains) EXPECT_NE(map_get_(&root_->domains.core, d.c_str()), nullptr);
  EXPECT_EQ(map_get_(&root_->domains.core, "good.example"), nullptr);
  EXPECT_EQ(map_keys(r, root_->domains), heap_order(domains, 8));

  for (auto [letter, name] : {std::pair{"s", "system"}, {"e", "eval"}, {"f", "fopen"}}) {
    const auto* v = static_cast<const char*>(map_get_(&root_->letters.core, letter));
    ASSERT_TRUE(r.inside(v, std::strlen(name) + 1)) << letter;
    EXPECT_STREQ(v, name);
  }
  // The value size 7 is that of the longest name stored, "system" with its NUL.
  EXPECT_EQ(map_keys(r, root_->letters), heap_order({"s", "e", "f"}, 7));

  EXPECT_NE(map_get_(&root_->func_extra.core, "mail"), nullptr);
  EXPECT_EQ(map_get_(&root_->func_extra.core, "eval"), nullptr);
  EXPECT_EQ(map_keys(r, root_->func_extra), heap_order({"system", "mail"}, 8));

  // Typed lookups store their result in found, which the private copy allows.
  velk_map_ptr& functions = root_->functions;
  // Bound by reference so that the found pointer read on the next line belongs to the very map
  // that was searched.
  EXPECT_NE(velk::map_find(functions, "eval"), nullptr);
  EXPECT_EQ(static_cast<const void*>(functions.found), map_get_(&functions.core, "eval"));

  // The white-list map is empty in the file.
  EXPECT_EQ(root_->whitelist.core.buckets, nullptr);
  EXPECT_EQ(root_->whitelist.core.node_count, 0u);
  EXPECT_EQ(root_->signature, 0x1122334455667788);
}

TEST_P(RuleDbRoundTrip, TargetsAnswerExactAndSuffixSearches) {
  const Loaded& r = *loaded_;
  const velk_rev_ordered_set& t = root_->targets;
  // Reversed: "dwssap/cte/", "php.fnoc", "php.gifnoc-pw" ('d' < 'p'; "php.f" < "php.g").
  EXPECT_EQ(set_items(r, t), (std::vector<std::string>{"/etc/passwd", "conf.php", "wp-config.php"}));
  EXPECT_EQ(find(t, "/etc/passwd"), 0);
  EXPECT_EQ(find(t, "conf.php"), 1);
  // "wp-config.php" ends with this query, but the exact search compares whole items and must not
  // accept it.
  EXPECT_EQ(find(t, "config.php"), -1);
  EXPECT_EQ(find_partial(t, "/var/www/site/wp-config.php"), 2);
  EXPECT_EQ(find_partial(t, "/srv/app/conf.php"), 1);
  EXPECT_EQ(find_partial(t, "/var/www/index.php"), -1);
}

TEST_P(RuleDbRoundTrip, FalsePositiveChainsFollowTheSortedNames) {
  const Loaded& r = *loaded_;
  const velk_fp_set& fp = root_->fp_set;
  ASSERT_EQ(fp.chain_count, 3);
  ASSERT_TRUE(r.inside(fp.chains, 3 * sizeof(velk_fp_chain)));
  // Reversed: "***", "php.loot/nimda", "php.xedni".
  EXPECT_EQ(set_items(r, fp.names),
            (std::vector<std::string>{"***", "admin/tool.php", "index.php"}));

  const int index = find_partial(fp.names, "/var/www/index.php");
  // The name was listed first in make_db and sorts to index 2. Its chain must have moved with it,
  // which the expressions checked next confirm.
  ASSERT_EQ(index, 2);
  const velk_rule* e = fp.chains[index].head;
  ASSERT_TRUE(r.inside(e, VELK_RULE_RECORD_SIZE));
  expect_slot(r, e->flow_pattern, "^s\\|e\\|", {{"s|e|", true}, {"e|s|", false}});
  const velk_rule* empty_flow = e->next;
  ASSERT_TRUE(r.inside(empty_flow, VELK_RULE_RECORD_SIZE));
  EXPECT_EQ(text_at(r, empty_flow->flow_pattern.text), "A");
  EXPECT_EQ(empty_flow->flow_pattern.size, 0);
  EXPECT_EQ(empty_flow->flow_pattern.code, nullptr);
  EXPECT_EQ(empty_flow->next, nullptr);
  // Entries of a false-positive chain are ordinary rule records that were given just a flow
  // pattern, so their id stays 0.
  EXPECT_EQ(empty_flow->id, 0u);

  const int wildcard = find(fp.names, "***");
  ASSERT_EQ(wildcard, 0);
  expect_slot(r, fp.chains[wildcard].head->flow_pattern, "^f\\|", {{"f|", true}, {"e|f|", false}});
  // A name with no patterns still takes its place at index 1, with a null head; dropping it would
  // shift the chains after it out of step with the names.
  EXPECT_EQ(fp.chains[find(fp.names, "admin/tool.php")].head, nullptr);
}

TEST_P(RuleDbRoundTrip, ParameterPatternsRunInListOrder) {
  const Loaded& r = *loaded_;
  const velk_param_pattern* pp = root_->param_patterns;
  ASSERT_TRUE(r.inside(pp, sizeof *pp));
  EXPECT_EQ(pp->mode, 1);
  expect_stored_regex(r, pp->code, pp->extra, pp->size, "(?:system|passthru)\\s*\\(", 0, true,
                      {{"x=system ('id')", true}, {"systemd", false}});
  // The next pointer is checked before use by the inside test below, which fails on null as well
  // as on an address outside this copy.
  pp = pp->next;
  ASSERT_TRUE(r.inside(pp, sizeof *pp));
  EXPECT_EQ(pp->mode, 0);
  expect_stored_regex(r, pp->code, pp->extra, pp->size, "base64_decode", PCRE_CASELESS, true,
                      {{"eval(BASE64_DECODE($x))", true}, {"base64", false}});
  EXPECT_EQ(pp->next, nullptr);
}

// The module state takes a restored root as the loader will.
TEST_P(RuleDbRoundTrip, InstalledRootSetsEveryView) {
  // The module state is global to the process, so this test depends on earlier ones having cleared
  // it, and clears it again itself before it ends.
  ASSERT_EQ(velk_get_global_data(), nullptr);
  root_->whitelist.core.node_count = 7;  // stale bytes the install must clear
  ASSERT_EQ(velk_ruledb_install_root(root_, nullptr, nullptr), 0);
  EXPECT_EQ(velk_get_global_data(), root_);
  EXPECT_EQ(velk_db_functions, &root_->functions);
  EXPECT_EQ(velk_db_domains, &root_->domains);
  EXPECT_EQ(velk_db_func_extra, &root_->func_extra);
  EXPECT_EQ(velk_db_fp_set, &root_->fp_set);
  EXPECT_EQ(velk_db_targets, &root_->targets);
  EXPECT_EQ(velk_db_param_patterns, root_->param_patterns);
  EXPECT_EQ(root_->whitelist.core.node_count, 0u);

  // Because no region or release function was installed, the memory stays with loaded_. That is
  // what makes the reads of root_ below valid, and loaded_ later releases the region once.
  velk_ruledb_clear_root();  // no region recorded: the test's copy stays
  EXPECT_EQ(velk_get_global_data(), nullptr);
  EXPECT_EQ(velk_db_functions, nullptr);
  EXPECT_EQ(velk_db_targets, nullptr);
  EXPECT_EQ(velk_db_param_patterns, nullptr);
  // The unloader zeroes the root before the region goes.
  EXPECT_EQ(root_->groups, nullptr);
  EXPECT_EQ(root_->signature, 0);

  // A null root is refused with -1 and leaves nothing installed.
  EXPECT_EQ(velk_ruledb_install_root(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(velk_get_global_data(), nullptr);
}

// Runs each TEST_P of the fixture twice, once on the relocated copy and once on the mapped dump,
// so a fault in one loading path shows under that form's name.
INSTANTIATE_TEST_SUITE_P(BothForms, RuleDbRoundTrip, ::testing::Values(Form::Restored, Form::Mapped),
                         form_name);

// ---- Module state ------------------------------------------------------------------

TEST(RuleDbState, ClearReleasesTheRegionWithItsFunction) {
  // The counters are static because the lambda must capture nothing in order to convert to a plain
  // function pointer. They are reset by assignment below, since a static initialiser runs just
  // once even if the test is repeated in the same process.
  static int released = 0;
  static void* seen = nullptr;
  released = 0;
  auto release = [](void* p) {
    released++;
    seen = p;
    free(p);
  };
  auto* region = static_cast<velk_global_data*>(calloc(1, sizeof(velk_global_data)));
  // Root and region are the same allocation here, so the release function frees the root too and
  // the block must not be read after the clear.
  ASSERT_EQ(velk_ruledb_install_root(region, region, release), 0);
  velk_ruledb_clear_root();
  EXPECT_EQ(released, 1);
  EXPECT_EQ(seen, region);
  EXPECT_EQ(velk_rule_region, nullptr);
  // A second clear must not call the release function again, which would free the block twice; the
  // count therefore stays at 1.
  velk_ruledb_clear_root();  // nothing installed: nothing happens
  EXPECT_EQ(released, 1);
}

TEST(RuleDbState, StaticRootHasNoViews) {
  velk_static_root.signature = 42;  // zeroed by the unload below
  velk_ruledb_install_static_root();
  EXPECT_EQ(velk_get_global_data(), &velk_static_root);
  // The static root is reachable through velk_get_global_data, but the separate view pointers stay
  // null, so code that uses a view has to allow for null even while a root is installed.
  EXPECT_EQ(velk_db_functions, nullptr);
  EXPECT_EQ(velk_db_fp_set, nullptr);
  EXPECT_EQ(velk_db_targets, nullptr);
  velk_ruledb_clear_root();
  EXPECT_EQ(velk_get_global_data(), nullptr);
  EXPECT_EQ(velk_static_root.signature, 0);
}

// ---- Script rule files and the script list ------------------------------------------

class ScriptFiles : public ::testing::TestWithParam<Form> {
 protected:
  // Each test gets a directory of its own. The Loaded objects are locals of the test body and so
  // are released before the fixture removes it.
  TempDir dir_;
};

TEST_P(ScriptFiles, RuleFileStartsWithTheFirstRuleOfTheChain) {
  ScriptRules{.rules = {{.id = 11, .name = "a", .flow_pattern = "^e\\|"},
                        {.id = 12, .name = "b", .flow_pattern = Pattern::regex("^S\\|", PCRE_CASELESS),
                         .script_kind = VELK_SCRIPT_SUFFIX, .script_text = "index.php"},
                        {.id = 13, .name = "c", .literal = "i|", .flow_match = 1}}}
      .write(dir_ / "index.srule");
  Loaded r(GetParam(), dir_ / "index.srule");
  ASSERT_NE(r.data(), nullptr);
  // Entry 0 of a script rule file points straight at the first rule record, not at a
  // velk_global_data as in the database file.
  const auto* rule = static_cast<const velk_rule*>(r.root());
  ASSERT_TRUE(r.inside(rule, VELK_RULE_RECORD_SIZE));
  EXPECT_EQ(rule->id, 11u);
  expect_slot(r, rule->flow_pattern, "^e\\|", {{"e|", true}, {"f|e|", false}});
  rule = rule->next;
  ASSERT_TRUE(r.inside(rule, VELK_RULE_RECORD_SIZE));
  EXPECT_EQ(rule->id, 12u);
  expect_slot(r, rule->flow_pattern, "^S\\|", {{"s|", true}, {"e|", false}}, PCRE_CASELESS);
  EXPECT_EQ(text_at(r, rule->script_text), "index.php");
  EXPECT_EQ(rule->script_text_len, 9u);
  rule = rule->next;
  ASSERT_TRUE(r.inside(rule, VELK_RULE_RECORD_SIZE));
  EXPECT_EQ(rule->id, 13u);
  EXPECT_EQ(text_at(r, rule->literal), "i|");
  EXPECT_EQ(rule->next, nullptr);
}

TEST_P(ScriptFiles, EmptyChainLeavesEntryZeroNull) {
  ScriptRules{}.write(dir_ / "none.srule");
  Loaded r(GetParam(), dir_ / "none.srule");
  ASSERT_NE(r.data(), nullptr);
  // data() is non-null while root() is null: a file with no rules loads successfully, and just its
  // entry 0 tells that the chain is empty.
  EXPECT_EQ(r.root(), nullptr);
}

TEST_P(ScriptFiles, ListMapsScriptNamesToBaseNames) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> entries = {
      {"/var/www/index.php", "index"}, {"*", "all"}, {"/var/www/gone.php", std::nullopt}};
  ScriptList{.entries = entries}.write(dir_ / "autorules.slist");
  Loaded r(GetParam(), dir_ / "autorules.slist");
  ASSERT_NE(r.data(), nullptr);
  const auto* list = static_cast<const velk_map_ptr*>(r.root());
  ASSERT_TRUE(r.inside(list, sizeof *list));
  for (const auto& [script, base] : entries) {
    const void* v = map_get_(&list->core, script.c_str());
    ASSERT_TRUE(r.inside(v, 8)) << script;
    char* text = nullptr;
    // The map's value is itself an 8-byte pointer to the base name, so v is the address of that
    // pointer and has to be read through once more.
    std::memcpy(&text, v, sizeof text);
    if (base) {
      EXPECT_EQ(text_at(r, text), *base);
    } else {
      // An entry without a base name keeps its key with a null pointer as value. That differs from
      // an unknown script, for which map_get_ itself returns null, as checked after the loop.
      EXPECT_EQ(text, nullptr);
    }
  }
  EXPECT_EQ(map_get_(&list->core, "/var/www/other.php"), nullptr);
  EXPECT_EQ(map_keys(r, *list), heap_order({"/var/www/index.php", "*", "/var/www/gone.php"}, 8));
}

// The loader holds the database, the script list and script rules mapped at
// once; files written one after another by one process all map in it.
TEST(MappedFiles, FilesWrittenInOneProcessMapTogether) {
  TempDir dir;
  make_db().write(dir / ".rules");
  ScriptList{.entries = {{"*", "all"}}}.write(dir / "autorules.slist");
  ScriptRules{.rules = {{.id = 1, .flow_pattern = "^a"}}}.write(dir / "all.srule");
  // All three objects live to the end of the test, so the regions really are mapped at the same
  // time; loading each in a scope of its own would not test that.
  Loaded db(Form::Mapped, dir / ".rules");
  Loaded list(Form::Mapped, dir / "autorules.slist");
  Loaded rules(Form::Mapped, dir / "all.srule");
  ASSERT_NE(db.data(), nullptr);
  ASSERT_NE(list.data(), nullptr);
  ASSERT_NE(rules.data(), nullptr);
  const auto* rule = static_cast<const velk_rule*>(rules.root());
  ASSERT_TRUE(rules.inside(rule, VELK_RULE_RECORD_SIZE));
  expect_slot(rules, rule->flow_pattern, "^a", {{"a|", true}, {"b|", false}});
}

INSTANTIATE_TEST_SUITE_P(BothForms, ScriptFiles, ::testing::Values(Form::Restored, Form::Mapped),
                         form_name);

// ---- Writer options and refusals ---------------------------------------------------

TEST(RuleWriter, PatternKnobsReachTheSlot) {
  TempDir dir;
  RuleDb db;
  Pattern sized = "^x";
  // Setting size after construction overrides what the slot reports without dropping the code: the
  // checks below expect -1 together with a code pointer inside the region.
  sized.size = -1;  // code kept, slot marked empty
  Pattern texted = Pattern::regex("^y", 0, /*study=*/false);
  texted.text = "shown";
  db.rules = {{.id = 1, .flow_pattern = sized},
              {.id = 2, .flow_pattern = texted},
              {.id = 3, .param_matcher = {.kind = 1, .text_len = 2, .pattern = Pattern::text_only("abc")}},
              {.id = 4, .fp_set = {.chains = {{"a.php", {"^a"}}}, .chain_count = 0}}};
  // Unlike write, this produces just the region dump, so no companion file appears and the result
  // can be loaded in the restored form alone.
  db.write_dump(dir / ".rules");
  EXPECT_FALSE(std::filesystem::exists(dir / ".rulesdump"));
  Loaded r(Form::Restored, dir / ".rules");
  ASSERT_NE(r.data(), nullptr);
  const auto* rule = static_cast<const velk_global_data*>(r.root())->rules;
  EXPECT_EQ(rule->flow_pattern.size, -1);
  EXPECT_TRUE(r.inside(rule->flow_pattern.code));
  rule = rule->next;
  EXPECT_EQ(text_at(r, rule->flow_pattern.text), "shown");
  // expect_slot cannot be used here because it takes the stored text to be the source, and this
  // slot says "shown" while its code was compiled from ^y.
  expect_stored_regex(r, rule->flow_pattern.code, rule->flow_pattern.extra, rule->flow_pattern.size,
                      "^y", 0, false, {{"yes", true}, {"no", false}});
  rule = rule->next;
  // The explicit length 2 is kept although the text "abc" has three characters.
  EXPECT_EQ(rule->param_matcher.text_len, 2);
  rule = rule->next;
  // The explicit count of 0 is stored as given, yet the name and its chain are still written, so
  // names.count is 1 and chains[0] can be followed.
  EXPECT_EQ(rule->fp_set.chain_count, 0);
  EXPECT_EQ(rule->fp_set.names.count, 1u);
  EXPECT_TRUE(r.inside(rule->fp_set.chains[0].head));
}

TEST(RuleWriter, RefusesWhatTheFormatCannotSay) {
  TempDir dir;
  struct Case {
    const char* what;
    RuleDb db;
  };
  std::vector<Case> cases;
  cases.push_back({"bad expression", {}});
  cases.back().db.rules = {{.id = 1, .flow_pattern = "(unclosed"}};
  cases.push_back({"short function code", {}});
  cases.back().db.functions = {{"eval", "e0"}};
  cases.push_back({"unknown rule id", {}});
  cases.back().db.groups = {{.id = 1, .refs = {99}}};
  cases.push_back({"ambiguous rule id", {}});
  cases.back().db.rules = {{.id = 3}, {.id = 3}};
  cases.back().db.groups = {{.id = 1, .refs = {3}}};
  cases.push_back({"name twice in a false-positive set", {}});
  cases.back().db.fp_set = {.chains = {{"a.php", {}}, {"a.php", {}}}};
  // The cases share one path, and each must leave no file there; a file left by one would also
  // make the later existence checks fail.
  for (const Case& c : cases) {
    EXPECT_THROW(c.db.write(dir / ".rules"), std::invalid_argument) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / ".rules")) << c.what;
  }
  // The database itself is valid but the directory does not exist. That is reported as
  // runtime_error, which keeps file trouble apart from the invalid_argument used for bad content.
  EXPECT_THROW(RuleDb{}.write(dir / "missing-dir/.rules"), std::runtime_error);
}

// A database larger than the first sizing guess is sized to fit.
TEST(RuleWriter, LargeDatabaseGrowsItsRegion) {
  TempDir dir;
  RuleDb db;
  for (uint64_t id = 1; id <= 400; id++) {
    // Each expression ends in its own id, so the 400 compiled patterns are all different and a
    // pointer to the wrong rule would show when the expression is run.
    db.rules.push_back({.id = id, .flow_pattern = "^a\\|(?:b\\|)*c" + std::to_string(id)});
    db.functions.push_back({"function_" + std::to_string(id), "a00"});
  }
  db.groups = {{.id = 1, .always = 1, .refs = {1, 200, 400}}};
  db.write(dir / ".rules");
  Loaded r(Form::Mapped, dir / ".rules");
  ASSERT_NE(r.data(), nullptr);
  const auto* root = static_cast<const velk_global_data*>(r.root());
  EXPECT_EQ(root->functions.core.node_count, 400u);
  // The group refers to rules 1, 200 and 400, so two steps along its references reach the last
  // rule written. Its expression accepts "a|b|c400" and rejects "a|c399", which checks that data
  // far into the enlarged region is intact.
  const velk_rule* last = root->groups->refs->next->next->rule;
  EXPECT_EQ(last->id, 400u);
  expect_slot(r, last->flow_pattern, "^a\\|(?:b\\|)*c400", {{"a|b|c400", true}, {"a|c399", false}});
}

}  // namespace
