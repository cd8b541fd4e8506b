// Database loader: file choice, the mapped copy and its fall-back, damaged
// files, the lock file, the explicit dump path, white-list choice, unloading.

#include <sys/mman.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "containers/containers.h"
#include "context/config.h"
#include "flatdb/flatdb.h"
#include "include/brp_storage.h"
#include "include/velk/entry.h"
#include "tests/loader/loader_support.h"
#include "rulewriter/flat_writer.h"
#include "rulewriter/script_rules_writer.h"
#include "rulewriter/twin_region.h"
#include "rulewriter/whitelist_writer.h"

namespace {

using velk_test::expect_unloaded;
using velk_test::kBaseRules;
using velk_test::kLockFile;
using velk_test::kUpdateRules;
using velk_test::loaded_signature;
using velk_test::LoaderOptsDir;
using velk_test::set_mtime;
using velk_test::write_file;
using velk_test::write_mapped;
using velk_test::write_rules;

// Loads rule databases from real files in a temporary options directory and checks which file the
// loader picked, how it brought it in, and what is left after a refusal or an unload. The tests
// write dumps that differ by signature, call velk_make_global_copy, then read the loader's
// globals: root, views, version, current path and release function. Those globals are
// process-wide, so each test owns a LoaderOptsDir, whose destructor unloads before the directory
// is removed. Where modification times decide, they are set after the last write to the file,
// since writing would replace them with the current time.
constexpr int64_t kUpdateSig = 111;
constexpr int64_t kBaseSig = 222;
constexpr int64_t kMappedSig = 333;

// ---- Choice between the two ".rules" copies -----------------------------------

struct Copy {
  time_t sec;
  long nsec = 0;
};

struct ChoiceCase {
  const char* what;
  // An empty optional means that this copy is not written at all, which is a different case from a
  // copy with an old time.
  std::optional<Copy> update;
  std::optional<Copy> base;
  int64_t expected_sig;  // -1: nothing loads
};

class LoaderChoice : public ::testing::TestWithParam<ChoiceCase> {};

// Writes the copies a row asks for, stamps their times, loads once and tells the winner by its
// signature, 111 for the update and 222 for the base. The reported path must name the same winner.
TEST_P(LoaderChoice, NewerCopyWinsAndEqualSecondsFavourTheUpdate) {
  const ChoiceCase& c = GetParam();
  LoaderOptsDir opts;
  // Both copies here are region dumps, and restoring one needs the lock file. Without it every row
  // would end in VELK_LOAD_NO_REGION, as the restore_without_lock_file row further down shows.
  write_file(opts / kLockFile, "");
  if (c.update) {
    write_rules(opts / kUpdateRules, kUpdateSig);
    // Has to follow write_rules, which leaves the file with the time of writing.
    set_mtime(opts / kUpdateRules, c.update->sec, c.update->nsec);
  }
  if (c.base) {
    write_rules(opts / kBaseRules, kBaseSig);
    set_mtime(opts / kBaseRules, c.base->sec, c.base->nsec);
  }
  // Emptied so that a path left by an earlier test cannot satisfy the comparison after the load.
  velk_current_db_path[0] = '\0';

  const int32_t rc = velk_make_global_copy(nullptr);

  if (c.expected_sig < 0) {
    EXPECT_EQ(rc, VELK_LOAD_NO_REGION);
    expect_unloaded();
    return;
  }
  ASSERT_EQ(rc, VELK_LOAD_OK);
  EXPECT_EQ(loaded_signature(), c.expected_sig);
  EXPECT_EQ(velk_get_database_version(), VELK_DB_VERSION_REGION);
  const std::string expected_path = opts / (c.expected_sig == kUpdateSig ? kUpdateRules : kBaseRules);
  EXPECT_STREQ(velk_get_current_db_path(), expected_path.c_str());
  EXPECT_EQ(velk_region_free, &free);  // restored, not mapped
  ASSERT_NE(velk_db_functions, nullptr);
  // Goes through the view into the map itself, so the pointers inside the restored region must be
  // usable, not just the root's signature. small_db puts "system" among its functions.
  EXPECT_NE(map_get_(&velk_db_functions->core, "system"), nullptr);
}

// The time decides only when the whole seconds differ: 1001 against 1000 gives the base, while
// 1000 against 1000 gives the update.
INSTANTIATE_TEST_SUITE_P(
    ByModificationTime, LoaderChoice,
    ::testing::Values(ChoiceCase{"neither", std::nullopt, std::nullopt, -1},
                      ChoiceCase{"only_base", std::nullopt, Copy{1000}, kBaseSig},
                      ChoiceCase{"only_update", Copy{1000}, std::nullopt, kUpdateSig},
                      ChoiceCase{"equal_seconds", Copy{1000}, Copy{1000}, kUpdateSig},
                      // Only whole seconds count: a later nanosecond does not help the base.
                      ChoiceCase{"equal_seconds_base_later_ns", Copy{1000, 0}, Copy{1000, 999999999}, kUpdateSig},
                      ChoiceCase{"update_newer", Copy{2000}, Copy{1000}, kUpdateSig},
                      ChoiceCase{"base_newer", Copy{1000}, Copy{1001}, kBaseSig}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- The mapped copy --------------------------------------------------------

// Keeps the address a mapped dump was built for occupied, so that it cannot
// be mapped there.
class AddressTaken {
 public:
  // Reads the wanted address from the dump's own header and reserves the whole range there.
  // Failure is not reported by an exception: taken() stays false and the caller decides what to
  // do.
  explicit AddressTaken(const std::string& mapped_path) {
    const velk::dump::MappedHeader h = velk_test::mapped_header(velk_test::read_file(mapped_path));
    // mapped_header returns a zeroed header for a file too short to hold one, so this also covers
    // that case.
    if (h.mmap_ptr == 0) return;
    len_ = h.header_size + h.data_size;
    void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(h.mmap_ptr));
    // MAP_FIXED_NOREPLACE makes the call fail when something already lies in the range, where
    // plain MAP_FIXED would silently replace it. PROT_NONE is enough, because the range only has
    // to be occupied and is not read or written.
    void* got = mmap(want, len_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) return;
    map_ = got;
    // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint and may map
    // elsewhere. Such a mapping is kept in map_ so that the destructor releases it, but it does
    // not count as taken.
    taken_ = got == want;
  }
  ~AddressTaken() {
    if (map_ != nullptr) munmap(map_, len_);
  }
  bool taken() const { return taken_; }

 private:
  void* map_ = nullptr;
  uint64_t len_ = 0;
  bool taken_ = false;
};

// The values from bad_magic to truncated and the three bad_ ones after address_taken change the
// mapped file. address_taken leaves the file intact and blocks its address in this process
// instead.
enum class Damage { none, bad_magic, truncated, address_taken, bad_region_size, bad_pointer_table, bad_pointer_count };

struct MappedCase {
  const char* what;
  time_t rules_sec;
  time_t mapped_sec;
  Damage damage;
  bool lock_file;
  int32_t expected_rc;
  // Compared only when expected_rc is VELK_LOAD_OK; the rows that expect a refusal put 0 here.
  int64_t expected_sig;
  bool expect_mapped;
};

class LoaderMapped : public ::testing::TestWithParam<MappedCase> {};

// Installs a region dump and a mapped copy with different signatures, 222 and 333, so that the
// signature alone shows which was used. A mapped copy that is too old or cannot be used must lead
// to the region dump, and that step succeeds only with the lock file present.
TEST_P(LoaderMapped, UsedWhenNotOlderElseTheRulesUnderTheLock) {
  const MappedCase& c = GetParam();
  LoaderOptsDir opts;
  if (c.lock_file) write_file(opts / kLockFile, "");
  const std::string rules = opts / kBaseRules;
  // The mapped copy sits beside the region dump with "dump" added to its name, giving
  // ".rulesdump".
  const std::string mapped = rules + "dump";
  write_rules(rules, kBaseSig);
  write_mapped(mapped, kMappedSig);
  if (c.damage == Damage::bad_magic) {
    std::string bytes = velk_test::read_file(mapped);
    // The magic starts at the first byte, so clearing that byte is enough to spoil it while the
    // rest of the file stays intact.
    bytes[0] = 0;
    write_file(mapped, bytes);
  } else if (c.damage == Damage::truncated) {
    ASSERT_EQ(truncate(mapped.c_str(), 100), 0);
  } else if (c.damage == Damage::bad_region_size) {
    velk_test::damage_region_header(mapped, velk_test::RegionHeaderDamage::size);
  } else if (c.damage == Damage::bad_pointer_table) {
    velk_test::damage_region_header(mapped, velk_test::RegionHeaderDamage::table);
  } else if (c.damage == Damage::bad_pointer_count) {
    velk_test::damage_region_header(mapped, velk_test::RegionHeaderDamage::pointer_count);
  }
  // Both times are set after the damage. Rewriting or truncating the mapped copy gives it the
  // current time, which would turn every damaged row into "newer" whatever the row says.
  set_mtime(rules, c.rules_sec);
  set_mtime(mapped, c.mapped_sec);
  // Declared at function scope so that the reservation lasts through the load below; inside the if
  // block it would be released before the loader tries the address.
  std::optional<AddressTaken> taken;
  if (c.damage == Damage::address_taken) {
    taken.emplace(mapped);
    // If the range could not be reserved, the row's condition has not been set up, so the test is
    // skipped rather than judged.
    if (!taken->taken()) GTEST_SKIP() << "the mapped dump's address cannot be reserved here";
  }

  ASSERT_EQ(velk_make_global_copy(nullptr), c.expected_rc);
  if (c.expected_rc != VELK_LOAD_OK) {
    expect_unloaded();
    return;
  }
  EXPECT_EQ(loaded_signature(), c.expected_sig);
  // The release function tells the two ways of loading apart: mmapdumpfile_free for a mapped copy,
  // free for a restored region. Comparing with the flag checks both directions, so an unexpected
  // mapping fails as well.
  EXPECT_EQ(velk_region_free == &mmapdumpfile_free, c.expect_mapped);
  // The path reported is that of ".rules" even when the data came from the mapped copy.
  EXPECT_STREQ(velk_get_current_db_path(), rules.c_str());
}

// The mapped copy qualifies from the same second on: 2000 against 2000 uses it, 1999 against 2000
// does not. The damaged rows use 2001, so time cannot be the reason the copy is passed over.
INSTANTIATE_TEST_SUITE_P(
    ByTimeAndDamage, LoaderMapped,
    ::testing::Values(
        MappedCase{"older", 2000, 1999, Damage::none, true, VELK_LOAD_OK, kBaseSig, false},
        MappedCase{"same_second", 2000, 2000, Damage::none, true, VELK_LOAD_OK, kMappedSig, true},
        MappedCase{"newer", 2000, 2001, Damage::none, true, VELK_LOAD_OK, kMappedSig, true},
        MappedCase{"bad_magic", 2000, 2001, Damage::bad_magic, true, VELK_LOAD_OK, kBaseSig, false},
        MappedCase{"truncated", 2000, 2001, Damage::truncated, true, VELK_LOAD_OK, kBaseSig, false},
        MappedCase{"address_taken", 2000, 2001, Damage::address_taken, true, VELK_LOAD_OK, kBaseSig, false},
        // The region's own header is not trusted: its pointer table is not read.
        MappedCase{"bad_region_size", 2000, 2001, Damage::bad_region_size, true, VELK_LOAD_OK, kBaseSig,
                   false},
        MappedCase{"bad_pointer_table", 2000, 2001, Damage::bad_pointer_table, true, VELK_LOAD_OK, kBaseSig,
                   false},
        MappedCase{"bad_pointer_count", 2000, 2001, Damage::bad_pointer_count, true, VELK_LOAD_OK, kBaseSig,
                   false},
        // The mapped copy needs no lock; the restore does.
        MappedCase{"mapped_without_lock_file", 2000, 2001, Damage::none, false, VELK_LOAD_OK, kMappedSig, true},
        MappedCase{"restore_without_lock_file", 2000, 1999, Damage::none, false, VELK_LOAD_NO_REGION, 0, false},
        MappedCase{"damaged_without_lock_file", 2000, 2001, Damage::bad_magic, false, VELK_LOAD_NO_REGION, 0,
                   false}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- Damaged and root-less region dumps --------------------------------------

struct DamagedCase {
  const char* what;
  // Edits the bytes of a valid dump in place. A plain function pointer is enough because the
  // lambdas in the table capture nothing.
  void (*damage)(std::string& bytes);
};

class LoaderDamaged : public ::testing::TestWithParam<DamagedCase> {};

// Sends the same damaged file through the installed route and the explicit one, and expects the
// same result and an empty state from both. There is no mapped copy here that could stand in for
// the dump.
TEST_P(LoaderDamaged, GivesTwoWithNothingLoaded) {
  LoaderOptsDir opts;
  write_file(opts / kLockFile, "");
  const std::string rules = opts / kBaseRules;
  write_rules(rules, kBaseSig);
  std::string bytes = velk_test::read_file(rules);
  GetParam().damage(bytes);
  write_file(rules, bytes);

  EXPECT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_NO_REGION);
  expect_unloaded();
  // The explicit path reads the same file the same way.
  const velk_load_opts o{rules.c_str(), nullptr};
  EXPECT_EQ(velk_make_global_copy(&o), VELK_LOAD_NO_REGION);
  expect_unloaded();
}

// zero_size clears bytes 1 to 8 and keeps the magic in byte 0, so the size is what gets refused.
// checksum_mismatch flips one bit of the last byte, which leaves the length and the header as they
// were.
INSTANTIATE_TEST_SUITE_P(
    Damage, LoaderDamaged,
    ::testing::Values(DamagedCase{"bad_magic", [](std::string& b) { b[0] = 27; }},
                      DamagedCase{"zero_size", [](std::string& b) { std::fill(b.begin() + 1, b.begin() + 9, '\0'); }},
                      DamagedCase{"checksum_mismatch", [](std::string& b) { b[b.size() - 1] ^= 0x40; }},
                      DamagedCase{"truncated", [](std::string& b) { b.resize(b.size() / 2); }},
                      DamagedCase{"empty", [](std::string& b) { b.clear(); }}),
    [](const auto& info) { return std::string(info.param.what); });

// A region dump whose pointer-table slot 0 holds `root` (the same value in
// both copies, so it is data, not a relocated pointer).
void write_rootless(const std::string& path, void* root) {
  velk::rw::TwinRegion twin(4096);
  twin.build([root](void* region) {
    // The table needs its single slot before the next call can fill slot 0.
    brp_make_pointers_table(region, 1);
    brp_set_pointer_to_number(region, 0, root);
  });
  ASSERT_EQ(twin.dump(path), 0);
}

TEST(Loader, RegionWithoutUsableRootGivesThree) {
  LoaderOptsDir opts;
  write_file(opts / kLockFile, "");
  const std::string rules = opts / kBaseRules;
  // Zero is caught by a null check; 0x1000 is not null and would pass one, so it shows that the
  // loader also rejects a root that is merely non-zero.
  for (uintptr_t root : {uintptr_t{0}, uintptr_t{0x1000}}) {
    SCOPED_TRACE(root);
    write_rootless(rules, reinterpret_cast<void*>(root));
    // The region itself is valid here, hence a result of its own instead of VELK_LOAD_NO_REGION.
    // The restored region must still be dropped.
    EXPECT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_NO_ROOT);
    expect_unloaded();
    const velk_load_opts o{rules.c_str(), nullptr};
    EXPECT_EQ(velk_make_global_copy(&o), VELK_LOAD_NO_ROOT);
    expect_unloaded();
  }
}

// ---- Explicit dump path and the lock file -----------------------------------

TEST(Loader, ExplicitDumpIsRestoredWithoutTouchingTheInstalledFiles) {
  LoaderOptsDir opts;
  write_file(opts / kLockFile, "");
  write_rules(opts / kBaseRules, kBaseSig);
  const std::string other = opts / "elsewhere/db.rules";
  // The signature 777 differs from the 222 of the installed dump, so loading the wrong file would
  // show at once.
  write_rules(other, 777);
  // A flat database or a mapped copy would not be consulted either; the
  // path of the installed database stays what it was.
  std::strcpy(velk_current_db_path, "before");
  // The first field is the dump path and the second the application name.
  const velk_load_opts o{other.c_str(), nullptr};
  ASSERT_EQ(velk_make_global_copy(&o), VELK_LOAD_OK);
  EXPECT_EQ(loaded_signature(), 777);
  EXPECT_STREQ(velk_get_current_db_path(), "before");
  EXPECT_EQ(velk_region_free, &free);
}

TEST(Loader, MissingLockFileOnTheExplicitPathChangesNothing) {
  LoaderOptsDir opts;
  write_file(opts / kLockFile, "");
  write_rules(opts / kBaseRules, kBaseSig);
  ASSERT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_OK);
  velk_global_data* before = velk_get_global_data();
  // A marker value: the check for 0 below would prove little if the version might already have
  // been 0.
  velk_set_database_version(5);

  // Removed only after the first load, which needed the lock file for its own restore.
  ASSERT_EQ(unlink((opts / kLockFile).c_str()), 0);
  const std::string rules = opts / kBaseRules;
  const velk_load_opts o{rules.c_str(), nullptr};
  EXPECT_EQ(velk_make_global_copy(&o), VELK_LOAD_NO_LOCK_FILE);
  // The version is reset to 0 although the load is refused and the old database stays in place.
  EXPECT_EQ(velk_get_database_version(), 0);
  // The explicit path names the file already loaded, so the signature would be 222 after a reload
  // too. Only the unchanged root pointer shows that the old copy was kept.
  EXPECT_EQ(velk_get_global_data(), before);
  EXPECT_EQ(loaded_signature(), kBaseSig);
  EXPECT_NE(velk_db_functions, nullptr);
}

TEST(Loader, NullOptionsOrNullDumpPathUseTheInstalledFiles) {
  LoaderOptsDir opts;
  write_file(opts / kLockFile, "");
  write_rules(opts / kBaseRules, kBaseSig);
  const velk_load_opts o{nullptr, nullptr};
  ASSERT_EQ(velk_make_global_copy(&o), VELK_LOAD_OK);
  EXPECT_EQ(loaded_signature(), kBaseSig);
}

// ---- Reloading and unloading ---------------------------------------------------

TEST(Loader, ReloadReplacesTheDatabaseAndUnloadDropsEverything) {
  LoaderOptsDir opts;
  write_file(opts / kLockFile, "");
  const std::string rules = opts / kBaseRules;
  {
    velk::rw::RuleDb db = velk_test::small_db(kBaseSig);
    db.domains = {"evil.example"};
    db.targets = {"wp-config.php"};
    db.func_extra = {"system"};
    db.write(rules);  // with its mapped copy
  }
  velk::rw::ScriptList{.entries = {{"*", "all"}}}.write(opts / "phpvelk.compiled.rules/autorules.slist");

  // Loading twice without unloading releases the first copy (LeakSanitizer
  // would report it) and maps the dump again at its address.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_OK);
    // Also proves that the previous copy was unmapped first. Were it still there, its address
    // would be occupied and the loader would restore the region instead, as in the address_taken
    // row, leaving free here.
    EXPECT_EQ(velk_region_free, &mmapdumpfile_free) << "load " << i;
  }
  velk_global_data* root = velk_get_global_data();
  ASSERT_NE(root, nullptr);
  // The views point into the root itself and are not copies, so they become invalid together with
  // the region. That is why unloading has to null them as well.
  EXPECT_EQ(velk_db_functions, &root->functions);
  EXPECT_EQ(velk_db_domains, &root->domains);
  EXPECT_EQ(velk_db_func_extra, &root->func_extra);
  EXPECT_EQ(velk_db_fp_set, &root->fp_set);
  EXPECT_EQ(velk_db_targets, &root->targets);
  EXPECT_NE(velk_script_list, nullptr);

  velk_free_global_copy();
  expect_unloaded();
  velk_free_global_copy();  // nothing loaded: nothing happens
  expect_unloaded();
}

// ---- White-list choice ----------------------------------------------------------

struct WhitelistCase {
  const char* what;
  // When false, a null options pointer is passed and app_name plays no part.
  bool with_opts;
  const char* app_name;
  const char* expected_key;  // nullptr: the map stays empty
};

class LoaderWhitelist : public ::testing::TestWithParam<WhitelistCase> {};

// Puts a different key in each white-list file, so the one key found in the map names the file
// that was read. The load succeeds in every row, even when no list is found.
TEST_P(LoaderWhitelist, AppNameChoosesTheFile) {
  const WhitelistCase& c = GetParam();
  LoaderOptsDir opts;
  write_file(opts / kLockFile, "");
  write_rules(opts / kBaseRules, kBaseSig);
  using velk::rw::whitelist_v4_bytes;
  write_file(opts / "rules_whitelist", whitelist_v4_bytes({{"default.php", {5}}}));
  write_file(opts / "applications/shop_rules_whitelist", whitelist_v4_bytes({{"shop.php", {5}}}));
  write_file(opts / "applications/_rules_whitelist", whitelist_v4_bytes({{"empty.php", {5}}}));
  // This is the file that "../outside" would reach from the applications directory, so following
  // the name would put "outside.php" in the map and fail the slash row.
  write_file(opts / "outside_rules_whitelist", whitelist_v4_bytes({{"outside.php", {5}}}));

  const velk_load_opts o{nullptr, c.app_name};
  ASSERT_EQ(velk_make_global_copy(c.with_opts ? &o : nullptr), VELK_LOAD_OK);
  map_core* wl = &velk_get_global_data()->whitelist.core;
  if (c.expected_key == nullptr) {
    EXPECT_EQ(wl->node_count, 0u);
  } else {
    // Exactly one entry means that the application's list replaces the default one and is not
    // merged with it.
    EXPECT_EQ(wl->node_count, 1u);
    EXPECT_NE(map_get_(wl, c.expected_key), nullptr);
  }
}

// A name beginning with "-1" selects the default list, so "-1shop" behaves like "-1", while "-"
// alone does not. A name without a file of its own gives an empty map and no return to the default
// list.
INSTANTIATE_TEST_SUITE_P(
    ByAppName, LoaderWhitelist,
    ::testing::Values(WhitelistCase{"no_options", false, nullptr, "default.php"},
                      WhitelistCase{"null_name", true, nullptr, "default.php"},
                      WhitelistCase{"application", true, "shop", "shop.php"},
                      WhitelistCase{"minus_one", true, "-1", "default.php"},
                      WhitelistCase{"minus_one_prefix", true, "-1shop", "default.php"},
                      WhitelistCase{"minus_only", true, "-", nullptr},
                      WhitelistCase{"empty_name", true, "", "empty.php"},
                      WhitelistCase{"missing_file", true, "nosuch", nullptr},
                      // A name cannot lead the path out of the directory.
                      WhitelistCase{"slash", true, "../outside", nullptr}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace

// ---- Flat database --------------------------------------------------------------

namespace {

// A load through an explicit dump path releases the flat database loaded
// before: nothing of it stays mapped, and the signature reported is the
// dump's.
TEST(LoaderFlat, ExplicitDumpReplacesTheFlatDatabase) {
  LoaderOptsDir opts;
  write_file(opts / kLockFile, "");
  write_rules(opts / kBaseRules, kBaseSig);
  velk::rw::FlatFile flat;
  flat.signature = 42;
  velk::rw::write_flat_file(opts / ".rules.v2", flat);
  // Both databases are installed, and the flat one is chosen. The checks after this load make sure
  // that there is a flat database to release.
  ASSERT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_OK);
  ASSERT_EQ(velk_get_database_version(), VELK_DB_VERSION_FLAT);
  ASSERT_EQ(velk_get_current_db_sig(), 42);

  const std::string rules = opts / kBaseRules;
  const velk_load_opts explicit_dump{rules.c_str(), nullptr};
  ASSERT_EQ(velk_make_global_copy(&explicit_dump), VELK_LOAD_OK);
  EXPECT_EQ(velk_get_database_version(), VELK_DB_VERSION_REGION);
  // A null map and a descriptor of -1 show that both the mapping and the open file were given up.
  EXPECT_EQ(velk_pd_map, nullptr);
  EXPECT_EQ(velk_pd_fd, -1);
  // Must change from 42 to 222; a signature still taken from the flat file would remain 42.
  EXPECT_EQ(velk_get_current_db_sig(), kBaseSig);
  EXPECT_EQ(loaded_signature(), kBaseSig);
}

TEST(LoaderFlat, FlatDatabaseWinsWithTheStaticRoot) {
  LoaderOptsDir opts;
  write_file(opts / kLockFile, "");
  write_rules(opts / kBaseRules, kBaseSig);
  velk::rw::write_bytes_file(opts / "rules_whitelist", velk::rw::whitelist_v4_bytes({{"default.php", {5}}}));
  velk::rw::ScriptList{.entries = {{"*", "all"}}}.write(opts / "phpvelk.compiled.rules/autorules.slist");
  velk::rw::FlatFile flat;
  flat.signature = 42;
  velk::rw::FlatFunction eval;
  eval.name = "eval";
  eval.letter = 'e';
  flat.functions = {eval};
  velk::rw::write_flat_file(opts / ".rules.v2", flat);

  // A region database loaded before is dropped by the flat load.
  const std::string rules = opts / kBaseRules;
  const velk_load_opts explicit_dump{rules.c_str(), nullptr};
  // Loads the region dump first so that the flat load has something to drop; the null
  // velk_rule_region below depends on this.
  ASSERT_EQ(velk_make_global_copy(&explicit_dump), VELK_LOAD_OK);

  ASSERT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_OK);
  EXPECT_EQ(velk_get_database_version(), VELK_DB_VERSION_FLAT);
  velk_global_data* root = velk_get_global_data();
  ASSERT_EQ(root, &velk_static_root);
  EXPECT_EQ(velk_rule_region, nullptr);
  EXPECT_STREQ(velk_get_current_db_path(), (opts / ".rules.v2").c_str());
  // Only the white-list is filled; everything else is zero and every view null.
  EXPECT_NE(map_get_(&root->whitelist.core, "default.php"), nullptr);
  const auto* bytes = reinterpret_cast<const unsigned char*>(root);
  for (size_t i = 0; i < sizeof *root; ++i) {
    // Skips the 32 bytes from the white-list's offset on. Everything else in the struct is
    // compared byte by byte, padding included, so a field added to it later is covered without
    // changing the test.
    if (i >= offsetof(velk_global_data, whitelist) && i < offsetof(velk_global_data, whitelist) + 32) continue;
    ASSERT_EQ(bytes[i], 0) << "byte " << i;
  }
  EXPECT_EQ(velk_db_param_patterns, nullptr);
  // Stays null even though the flat file holds the function "eval": flat content is not exposed
  // through the region views.
  EXPECT_EQ(velk_db_functions, nullptr);
  EXPECT_EQ(velk_db_domains, nullptr);
  EXPECT_EQ(velk_db_func_extra, nullptr);
  EXPECT_EQ(velk_db_fp_set, nullptr);
  EXPECT_EQ(velk_db_targets, nullptr);
  EXPECT_NE(velk_script_list, nullptr);  // script rules work in flat mode too

  // Loading the flat database again reuses the static root.
  ASSERT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_OK);
  EXPECT_EQ(velk_get_global_data(), &velk_static_root);
  // root is still valid because it points to the static object. A count of 1 shows that the second
  // load did not add to the entries of the first.
  EXPECT_EQ(root->whitelist.core.node_count, 1u);

  velk_free_global_copy();
  expect_unloaded();
  // The static root outlives the unload, so its white-list has to be emptied in place, and it can
  // still be inspected here.
  EXPECT_EQ(velk_static_root.whitelist.core.node_count, 0u);
  EXPECT_EQ(velk_get_database_version(), VELK_DB_VERSION_FLAT);  // kept until the next load
  // With the flat file gone the region dump is used again.
  ASSERT_EQ(unlink((opts / ".rules.v2").c_str()), 0);
  ASSERT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_OK);
  EXPECT_EQ(velk_get_database_version(), VELK_DB_VERSION_REGION);
  EXPECT_EQ(loaded_signature(), kBaseSig);
}

}  // namespace
