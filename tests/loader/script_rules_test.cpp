// Script rules store: the list in both forms, lookups and what the cache
// remembers, the identity-keyed slots, damaged files and the reset.

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "containers/containers.h"
#include "include/brp_storage.h"
#include "rulewriter/dump_edit.h"
#include "tests/loader/loader_support.h"
#include "rulewriter/script_rules_writer.h"
#include "rulewriter/twin_region.h"

namespace {

using velk::rw::ScriptList;
using velk::rw::ScriptRules;
using velk_test::LoaderOptsDir;
using velk_test::write_file;

// Tests tie this name to its rules only through the list: the list maps it to the base name
// "index", and the rules are written to index.srule.
constexpr const char kIndex[] = "/var/www/index.php";

// A region dump (and its mapped dump when asked) whose slot 0 is null.
void write_rootless(const std::string& path, bool mapped) {
  // The table gets one slot and nothing is stored in it, so the dump is written successfully yet
  // has no root to hand back.
  velk::rw::TwinRegion twin(4096);
  twin.build([](void* region) { brp_make_pointers_table(region, 1); });
  if (mapped) {
    // ASSERT macros return from the enclosing function, so this helper must return void, and a
    // failure leaves the helper but not the calling test. The mapped name is the path with "dump"
    // appended: autorules.slist gives autorules.slistdump.
    ASSERT_EQ(twin.dump_with_mapped(path, path + "dump"), 0);
  } else {
    ASSERT_EQ(twin.dump(path), 0);
  }
}

// Rules share one pattern and differ by id alone, so a chain is recognised by its ids in the order
// given here. An empty vector gives a file without rules, which the rootless lookup case relies
// on.
ScriptRules rules_with_ids(std::vector<uint64_t> ids) {
  ScriptRules s;
  for (uint64_t id : ids) s.rules.push_back({.id = id, .flow_pattern = "^e\\|"});
  return s;
}

// Ids of an entry's chain, in order.
std::vector<uint64_t> chain_ids(const velk_script_rules* e) {
  // The entry is dereferenced at once, so callers assert that it is not null first.
  std::vector<uint64_t> ids;
  for (const velk_rule* r = e->first; r != nullptr; r = r->next) ids.push_back(r->id);
  return ids;
}

// What the cache holds for name: nullopt when absent, else the entry
// (velk_script_rules_none() for "nothing usable").
std::optional<velk_script_rules*> cached(const char* name) {
  // The map returns the address of the stored value, and that value is itself a pointer, so its
  // bytes are copied out. Null here means the name was never remembered; a remembered "nothing" is
  // a non-null address holding the marker.
  void* v = map_get_(&velk_script_rules_cache.core, name);
  if (v == nullptr) return std::nullopt;
  velk_script_rules* e = nullptr;
  std::memcpy(&e, v, sizeof e);
  return e;
}

// Each test gets a new fixture object, but the list, the cache and the slots are globals of the
// process. The fixture therefore pairs a directory of its own with a reset of those globals.
class ScriptRulesStore : public ::testing::Test {
 protected:
  std::string dir(const std::string& rel = "") { return opts_ / ("phpvelk.compiled.rules/" + rel); }

  // Pairs are script name and rule file base name; nullopt stands for a null value in the list.
  // Both forms are written, the region dump at this path and the mapped one beside it.
  void write_list(std::vector<std::pair<std::string, std::optional<std::string>>> entries) {
    ScriptList{.entries = std::move(entries)}.write(dir("autorules.slist"));
  }

  void TearDown() override {
    // Without these two calls the next test in the same process would start with this test's list,
    // remembered entries and slots.
    velk_reset_script_rules();
    velk_free_script_list();
  }

  // Members are destroyed after TearDown has run, so this object still exists while the store is
  // being reset.
  LoaderOptsDir opts_;
};

// ---- The list -----------------------------------------------------------------

struct ListCase {
  // Becomes the last part of the test name, so it may hold only letters, digits and underscores.
  const char* what;
  // Receives the region dump's path; a case that wants the mapped form has to append "dump"
  // itself.
  std::function<void(const std::string& slist)> write;
  bool expect_list;
  // Read only when expect_list is true.
  bool expect_mapped;
};

class ScriptListForms : public ScriptRulesStore, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ScriptListForms, MappedFirstThenRegionDump) {
  const ListCase& c = GetParam();
  const std::string slist = dir("autorules.slist");
  c.write(slist);
  // Written for cases without a list too, so a null answer there comes from the missing list and
  // not from missing rules.
  rules_with_ids({1}).write_dump(dir("index.srule"));

  velk_load_script_rules();

  EXPECT_EQ(velk_script_list != nullptr, c.expect_list);
  if (!c.expect_list) {
    EXPECT_EQ(velk_script_list_region, nullptr);
    // A slot compares key addresses, so the key has static storage and its address stays valid
    // until the reset. That address is also the same in every case of this test, which makes the
    // reset between cases essential.
    static const char key[] = "k";
    EXPECT_EQ(velk_get_script_rules(kIndex, key), nullptr);
    return;
  }
  // The release function shows which form was taken: a mapped list is given back with
  // mmapdumpfile_free, a restored region dump is not.
  EXPECT_EQ(velk_script_list_free == &mmapdumpfile_free, c.expect_mapped);
  static const char key[] = "k";
  velk_script_rules* e = velk_get_script_rules(kIndex, key);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(chain_ids(e), std::vector<uint64_t>{1});
}

// At namespace scope, so the lambdas below can use it without a capture.
const std::vector<std::pair<std::string, std::optional<std::string>>> kIndexList = {{kIndex, "index"}};

INSTANTIATE_TEST_SUITE_P(
    Files, ScriptListForms,
    ::testing::Values(
        ListCase{"both", [](const std::string& p) { ScriptList{.entries = kIndexList}.write(p); }, true, true},
        ListCase{"region_dump_only", [](const std::string& p) { ScriptList{.entries = kIndexList}.write_dump(p); },
                 true, false},
        ListCase{"mapped_only",
                 [](const std::string& p) {
                   ScriptList{.entries = kIndexList}.write(p);
                   // Removes the region dump and leaves the mapped file, which must be enough by
                   // itself.
                   unlink(p.c_str());
                 },
                 true, true},
        ListCase{"damaged_mapped",
                 [](const std::string& p) {
                   ScriptList{.entries = kIndexList}.write(p);
                   // Only the mapped file is overwritten. The region dump stays good, so a list
                   // must still come, but not as a mapped one.
                   write_file(p + "dump", "garbage");
                 },
                 true, false},
        ListCase{"bad_region_size_mapped",
                 [](const std::string& p) {
                   ScriptList{.entries = kIndexList}.write(p);
                   velk_test::damage_region_header(p + "dump", velk_test::RegionHeaderDamage::size);
                 },
                 true, false},
        ListCase{"bad_pointer_count_mapped",
                 [](const std::string& p) {
                   ScriptList{.entries = kIndexList}.write(p);
                   velk_test::damage_region_header(p + "dump", velk_test::RegionHeaderDamage::pointer_count);
                 },
                 true, false},
        ListCase{"rootless_mapped_good_dump",
                 [](const std::string& p) {
                   write_rootless(p + ".tmp", true);
                   // The rootless pair is made under a temporary name and only its mapped half is
                   // moved into place: autorules.slist.tmpdump becomes autorules.slistdump. The
                   // good region dump written next does not touch it.
                   rename((p + ".tmpdump").c_str(), (p + "dump").c_str());
                   ScriptList{.entries = kIndexList}.write_dump(p);
                 },
                 true, false},
        ListCase{"neither", [](const std::string&) {}, false, false},
        ListCase{"empty_files",
                 [](const std::string& p) {
                   // Both files exist but hold no bytes, so the refusal has to come from their
                   // size or content and not from a failed open.
                   write_file(p, "");
                   write_file(p + "dump", "");
                 },
                 false, false},
        ListCase{"truncated_dump",
                 [](const std::string& p) {
                   ScriptList{.entries = kIndexList}.write_dump(p);
                   // No mapped form was written, so the cut dump leaves nothing to fall back to.
                   ASSERT_EQ(truncate(p.c_str(), 30), 0);
                 },
                 false, false},
        ListCase{"rootless_both", [](const std::string& p) { write_rootless(p, true); }, false, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ScriptRulesStore, ListLoadedBeforeStaysWhenNoMappedDumpComesBack) {
  write_list({{kIndex, "index"}});
  velk_load_script_rules();
  velk_map_str* first = velk_script_list;
  ASSERT_NE(first, nullptr);
  // Only the mapped form goes. The region dump is still there, yet the second load must keep the
  // list it has, at the same address.
  unlink(dir("autorules.slistdump").c_str());
  velk_load_script_rules();
  EXPECT_EQ(velk_script_list, first);
  // TearDown frees again, so freeing must also work when the list, its region and its release
  // function are already null.
  velk_free_script_list();
  EXPECT_EQ(velk_script_list, nullptr);
  EXPECT_EQ(velk_script_list_region, nullptr);
  EXPECT_EQ(velk_script_list_free, nullptr);
}

// A base name whose text runs to the end of the list's region without a
// terminator: the restored list is refused at load, and a list holding one
// (as a mapped list is taken without a walk) never reads past its region.
TEST_F(ScriptRulesStore, BaseNameWithoutTerminatorInsideTheRegion) {
  const std::string slist = dir("autorules.slist");
  ScriptList{.entries = {{kIndex, "index"}}}.write_dump(slist);
  rules_with_ids({1}).write(dir("index.srule"));
  velk::rw::Dump d = velk::rw::read_dump(slist);
  const std::string plain(d.plain.begin(), d.plain.end());
  // The length 6 keeps the terminator in the search text. Without it the search could stop at the
  // "index" inside "/var/www/index.php", where the next byte is a dot and not a zero.
  const size_t text = plain.find(std::string("index\0", 6));
  ASSERT_NE(text, std::string::npos);
  bool moved = false;
  for (brp_relocation& r : d.records) {
    if (r.target_offset != text) continue;
    // The name now starts at the region's last byte: in a region of 400 bytes the target would be
    // 399, leaving room for one character and no terminator.
    r.target_offset = d.plain.size() - 1;  // the last byte, made no terminator
    moved = true;
  }
  ASSERT_TRUE(moved);
  d.plain.back() = 'x';
  velk::rw::write_dump(slist, d);

  velk_load_script_rules();
  EXPECT_EQ(velk_script_list, nullptr) << "refused by the region check";

  uint64_t size = 0;
  // Restoring by hand goes round the check that has just refused the file, so the lookup itself
  // meets the bad name.
  void* region = velk::dump::restore_dump(slist.c_str(), BRP_SCRAMBLE_KEY, &size);
  ASSERT_NE(region, nullptr);
  velk_script_list = static_cast<velk_map_str*>(brp_get_pointer_with_number(region, 0));
  velk_script_list_region = region;
  // The list, its region and its release function belong together; with std::free set here,
  // TearDown can release the restored region.
  velk_script_list_free = std::free;
  static const char key[] = "k";
  EXPECT_EQ(velk_get_script_rules(kIndex, key), nullptr);
  EXPECT_EQ(cached(kIndex), velk_script_rules_none());
}

// ---- Lookups -------------------------------------------------------------------

struct LookupCase {
  const char* what;
  const char* name;
  std::vector<uint64_t> expected;  // empty: no rules, -1 cached
};

class ScriptLookup : public ScriptRulesStore, public ::testing::WithParamInterface<LookupCase> {
 protected:
  // One list serves every case, and each case looks up a single name in it. The base name of 5000
  // characters is longer than Linux's PATH_MAX of 4096, and "ghost" is listed with no file written
  // for it.
  void SetUp() override {
    write_list({{kIndex, "index"},
                {"*", "all"},
                {"/srule_only.php", "sonly"},
                {"/damaged_mapped.php", "dmapped"},
                {"/bad_header.php", "badheader"},
                {"/both_damaged.php", "bdamaged"},
                {"/rootless.php", "rootless"},
                {"/truncated.php", "truncated"},
                {"/empty.php", "empty"},
                {"/no_files.php", "ghost"},
                {"/null_value.php", std::nullopt},
                {"/long.php", std::string(5000, 'x')}});
    rules_with_ids({10, 11, 12}).write(dir("index.srule"));
    rules_with_ids({20}).write(dir("all.srule"));
    rules_with_ids({30}).write_dump(dir("sonly.srule"));
    rules_with_ids({40}).write(dir("dmapped.srule"));
    // The region dump keeps id 40, so finding that id proves the fallback from the mapped file.
    write_file(dir("dmapped.sruledump"), std::string(64, '\x1c'));
    rules_with_ids({45}).write(dir("badheader.srule"));
    velk_test::damage_region_header(dir("badheader.sruledump"));
    rules_with_ids({50}).write(dir("bdamaged.srule"));
    write_file(dir("bdamaged.sruledump"), "x");
    write_file(dir("bdamaged.srule"), "x");
    // A file without rules must count as nothing usable, not as an entry with an empty chain.
    rules_with_ids({}).write(dir("rootless.srule"));
    rules_with_ids({60}).write(dir("truncated.srule"));
    // Both forms are cut, so neither can stand in for the other. truncate fails on a missing file,
    // so the asserts also show that both had been written.
    ASSERT_EQ(truncate(dir("truncated.srule").c_str(), 40), 0);
    ASSERT_EQ(truncate(dir("truncated.sruledump").c_str(), 40), 0);
    write_file(dir("empty.srule"), "");
    write_file(dir("empty.sruledump"), "");
    velk_load_script_rules();
    ASSERT_NE(velk_script_list, nullptr);
  }
};

TEST_P(ScriptLookup, RulesOrNothingRemembered) {
  const LookupCase& c = GetParam();
  static const char key[] = "key";
  velk_script_rules* e = velk_get_script_rules(c.name, key);
  if (c.expected.empty()) {
    EXPECT_EQ(e, nullptr);
    // The caller gets null but the cache holds the marker, so a miss is told apart from a name
    // never asked for. This goes for unlisted names too.
    EXPECT_EQ(cached(c.name), velk_script_rules_none());
  } else {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(chain_ids(e), c.expected);
    // The cache holds the very entry handed out, not a copy.
    EXPECT_EQ(cached(c.name), e);
    EXPECT_NE(e->region, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ScriptLookup,
    ::testing::Values(LookupCase{"script", kIndex, {10, 11, 12}}, LookupCase{"every_script", "*", {20}},
                      LookupCase{"srule_only", "/srule_only.php", {30}},
                      LookupCase{"damaged_mapped", "/damaged_mapped.php", {40}},
                      LookupCase{"bad_region_header_mapped", "/bad_header.php", {45}},
                      LookupCase{"both_damaged", "/both_damaged.php", {}},
                      LookupCase{"rootless", "/rootless.php", {}},
                      LookupCase{"truncated", "/truncated.php", {}}, LookupCase{"empty", "/empty.php", {}},
                      LookupCase{"no_files", "/no_files.php", {}}, LookupCase{"null_value", "/null_value.php", {}},
                      LookupCase{"overlong_path", "/long.php", {}}, LookupCase{"not_listed", "/other.php", {}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ScriptRulesStore, NoListKeyOrNameGivesNothing) {
  static const char key[] = "key";
  EXPECT_EQ(velk_get_script_rules(kIndex, key), nullptr);  // no list loaded
  write_list({{kIndex, "index"}});
  rules_with_ids({1}).write(dir("index.srule"));
  velk_load_script_rules();
  EXPECT_EQ(velk_get_script_rules(kIndex, nullptr), nullptr);
  EXPECT_EQ(velk_get_script_rules(nullptr, key), nullptr);
  // Covers the three refused calls above. Had the one made without a list been remembered as
  // "nothing", the last lookup would fail although its files are now there.
  EXPECT_EQ(velk_script_rules_cache.core.node_count, 0u);
  EXPECT_NE(velk_get_script_rules(kIndex, key), nullptr);
}

// ---- Cache and slots -----------------------------------------------------------

class ScriptCache : public ScriptRulesStore {
 protected:
  // "/later.php" is listed without a rule file, so a test can add the file after a first miss.
  void SetUp() override {
    write_list({{kIndex, "index"}, {"*", "all"}, {"/later.php", "later"}});
    rules_with_ids({10}).write(dir("index.srule"));
    rules_with_ids({20}).write(dir("all.srule"));
    velk_load_script_rules();
    ASSERT_NE(velk_script_list, nullptr);
  }
  void remove_rule_files() {
    for (const char* f : {"index.srule", "index.sruledump", "all.srule", "all.sruledump"})
      unlink(dir(f).c_str());
  }
};

TEST_F(ScriptCache, SameKeyPointerIsAnsweredByItsSlotWithoutAnyLookup) {
  static const char key[] = "key";
  velk_script_rules* e = velk_get_script_rules(kIndex, key);
  ASSERT_NE(e, nullptr);
  remove_rule_files();
  // Overwrite what the cache holds: only the slot can still give the entry.
  velk::map_put(velk_script_rules_cache, kIndex, static_cast<void*>(velk_script_rules_none()));
  EXPECT_EQ(velk_get_script_rules(kIndex, key), e);
  // The slot does not compare names: same key, another name, same answer.
  EXPECT_EQ(velk_get_script_rules("/later.php", key), e);
  // Another key pointer goes to the cache, which now says "nothing".
  static const char other_key[] = "key";
  // Two arrays with the same text are still separate objects with different addresses, so this
  // call would hit the slot only if keys were compared by content.
  EXPECT_EQ(velk_get_script_rules(kIndex, other_key), nullptr);
  // The reset releases what the cache holds; with the marker left in place, this entry would be
  // missed.
  velk::map_put(velk_script_rules_cache, kIndex, static_cast<void*>(e));  // for the reset
}

TEST_F(ScriptCache, AnotherKeyPointerIsAnsweredByTheCacheWithoutOpeningFiles) {
  static const char key1[] = "a";
  static const char key2[] = "b";
  velk_script_rules* e = velk_get_script_rules(kIndex, key1);
  ASSERT_NE(e, nullptr);
  remove_rule_files();
  EXPECT_EQ(velk_get_script_rules(kIndex, key2), e);
  // The cache hit also refills the slot, so it now answers for key2 and no longer for key1.
  EXPECT_EQ(velk_script_slot_script.key, key2);
  EXPECT_EQ(velk_script_slot_script.entry, e);
}

TEST_F(ScriptCache, StarAndScriptKeepTheirOwnSlots) {
  static const char key[] = "key";
  velk_script_rules* any = velk_get_script_rules("*", key);
  // Same key as the call before. With one shared slot this would return the "*" entry, because
  // slots do not compare names.
  velk_script_rules* script = velk_get_script_rules(kIndex, key);
  ASSERT_NE(any, nullptr);
  ASSERT_NE(script, nullptr);
  EXPECT_NE(any, script);
  EXPECT_EQ(velk_get_script_rules("*", key), any);
  EXPECT_EQ(velk_get_script_rules(kIndex, key), script);
  EXPECT_EQ(chain_ids(any), std::vector<uint64_t>{20});
  EXPECT_EQ(chain_ids(script), std::vector<uint64_t>{10});
}

TEST_F(ScriptCache, NothingIsRememberedUntilTheReset) {
  static const char key1[] = "a";
  static const char key2[] = "b";
  static const char key3[] = "c";
  EXPECT_EQ(velk_get_script_rules("/later.php", key1), nullptr);
  rules_with_ids({30}).write(dir("later.srule"));
  // A new key passes the slot by, so it is the cache that still says "nothing" although the file
  // now exists.
  EXPECT_EQ(velk_get_script_rules("/later.php", key2), nullptr);  // -1 from the cache
  // Freeing the queue must reset the script rules as well: the slot and the cache are both empty
  // after it.
  velk_free_queue();
  EXPECT_EQ(velk_script_slot_script.key, nullptr);
  EXPECT_EQ(velk_script_rules_cache.core.node_count, 0u);
  velk_script_rules* e = velk_get_script_rules("/later.php", key3);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(chain_ids(e), std::vector<uint64_t>{30});
}

TEST_F(ScriptCache, ResetReleasesEveryEntryAndClearsBothSlots) {
  static const char key[] = "key";
  velk_reset_script_rules();  // on an empty cache: only the slots change
  EXPECT_EQ(velk_script_slot_any.key, nullptr);
  ASSERT_NE(velk_get_script_rules("*", key), nullptr);
  ASSERT_NE(velk_get_script_rules(kIndex, key), nullptr);
  EXPECT_EQ(velk_get_script_rules("/nosuch.php", "x"), nullptr);
  // Two entries with rules and one remembered miss: "*", the index script and "/nosuch.php". The
  // reset therefore has to cope with the marker among real entries.
  EXPECT_EQ(velk_script_rules_cache.core.node_count, 3u);
  velk_reset_script_rules();  // LeakSanitizer checks the entries and regions went
  EXPECT_EQ(velk_script_rules_cache.core.node_count, 0u);
  EXPECT_EQ(velk_script_slot_any.entry, nullptr);
  EXPECT_EQ(velk_script_slot_any.key, nullptr);
  EXPECT_EQ(velk_script_slot_script.entry, nullptr);
  EXPECT_EQ(velk_script_slot_script.key, nullptr);
  // Everything is opened again afterwards.
  velk_script_rules* e = velk_get_script_rules(kIndex, key);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(chain_ids(e), std::vector<uint64_t>{10});
}

}  // namespace
