// Loading the flat database: choice of file, header checks, the scratch,
// replacement and release, and the refusal of malformed files.

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

#include "context/config.h"
#include "tests/flatdb/flat_fixture.h"
#include "flatdb/layout.h"
#include "include/velk/loader.h"
#include "include/velk/records.h"
#include "rulewriter/rule_db_writer.h"
#include "util/opts.h"

namespace {

using velk::rw::FlatFile;
using velk::rw::FlatFunction;
using velk::rw::FlatLayout;
using velk_test::CandidatePaths;
using velk_test::TempDir;
using velk_test::write_file;

// A small file that uses every kind of record: a confirmation with study
// data, two databases in the list, a clear record, a grouped and named rule,
// an fopen record and one other function.
FlatFile sample(int32_t signature = 1) {
  // One state word gives bits 0 to 63, and the numbers below live in that range. The pattern a\|
  // of database 0 goes through confirmation entry 0, which stands for bit 30, the bit rule 100
  // requires. Pattern b carries 20 directly. exclusion_db and flow_db are indexes into databases,
  // so 1 is the list holding ^ex.
  FlatFile f;
  f.signature = signature;
  f.state_words = 1;
  f.initial_bits = {1};
  const uint32_t confirmed = f.confirmed_id(0);
  f.confirms = {{30, "a\\|"}};
  f.databases = {{{"a\\|", confirmed}, {"b", 20}}, {{"^ex", 0}}};
  f.exclusion_db = 1;
  f.groups = {{5, 1}};
  FlatFunction fn;
  fn.name = "system";
  fn.letter = 's';
  fn.flags = 0x4;
  fn.flow_db = 0;
  fn.clears = {{21, {20}}};
  fn.rules = {{100, 0, 0, 0, std::string("r100"), {30}}};
  f.functions = {fn};
  fn.name = "fopen";
  f.fopen = fn;
  return f;
}

// The four globals describe one loaded file and have to be reset together. Refused loads and
// unloads are both checked here, so a descriptor or scratch left behind by an early return in the
// loader shows up as well as a leftover map.
void expect_unloaded() {
  EXPECT_EQ(velk_pd_map, nullptr);
  EXPECT_EQ(velk_pd_map_len, 0u);
  EXPECT_EQ(velk_pd_fd, -1);
  EXPECT_EQ(velk_pd_scratch, nullptr);
}

// Sets access and modification time alike, with zero nanoseconds, so that two files given the same
// second compare as exactly equal. Call it after the last write to the file, since writing moves
// the time again. A failed ASSERT returns only from this helper and the calling test runs on.
void set_mtime(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The signature tells which file was loaded: the primary is written with 1 and the secondary with
// 2. The secondary wins only when it is strictly newer, as 1000 against 1001 shows, while a tie at
// 1000 stays with the primary.
TEST(FlatLoad, ChoiceOfFileByModificationTime) {
  // The time of a file that is not written is never applied, so the 0 in those rows has no effect.
  struct Row {
    const char* what;
    bool primary, secondary;
    time_t primary_time, secondary_time;
    int32_t want_signature;  // 1 primary, 2 secondary
  };
  const std::vector<Row> rows = {
      {"equal times: primary", true, true, 1000, 1000, 1},
      {"primary older: secondary", true, true, 1000, 1001, 2},
      {"primary newer: primary", true, true, 1001, 1000, 1},
      {"only the primary", true, false, 1000, 0, 1},
      {"only the secondary", false, true, 0, 1000, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir tmp;
    const std::string primary = tmp / "p.rules.v2", secondary = tmp / "s.rules.v2";
    if (r.primary) {
      velk::rw::write_flat_file(primary, sample(1));
      set_mtime(primary, r.primary_time);
    }
    if (r.secondary) {
      velk::rw::write_flat_file(secondary, sample(2));
      set_mtime(secondary, r.secondary_time);
    }
    // Declared after tmp and therefore destroyed before it: the database is unloaded and the paths
    // reset while the directory still exists. Each row thus starts with nothing loaded.
    CandidatePaths paths(primary, secondary);
    ASSERT_EQ(velk_pd_database_init(), 1);
    EXPECT_EQ(velk_pd_get_header()->signature, r.want_signature);
    EXPECT_STREQ(velk_get_current_db_path(), r.want_signature == 1 ? primary.c_str() : secondary.c_str());
    EXPECT_NE(velk_pd_scratch, nullptr);
    EXPECT_GE(velk_pd_fd, 0);
  }
}

TEST(FlatLoad, NeitherFileExists) {
  TempDir tmp;
  // A recognisable old value shows that init leaves the recorded path alone when it finds no
  // candidate. A file that exists but is refused does change it, as WrongMagicOrVersionOrTooShort
  // expects.
  std::strcpy(velk_current_db_path, "/earlier/db");
  CandidatePaths paths(tmp / "p", tmp / "s");
  EXPECT_EQ(velk_pd_database_init(), 0);
  EXPECT_STREQ(velk_current_db_path, "/earlier/db");
  expect_unloaded();

  // A database loaded before stays loaded.
  velk::rw::write_flat_file(tmp / "p", sample(1));
  ASSERT_EQ(velk_pd_database_init(), 1);
  const unsigned char* map = velk_pd_map;
  // Removing the name does not end the mapping, so the header can still be read through
  // velk_pd_map afterwards. Init now finds no candidate and must return 0 without having released
  // what was loaded.
  ASSERT_EQ(unlink((tmp / "p").c_str()), 0);
  EXPECT_EQ(velk_pd_database_init(), 0);
  EXPECT_EQ(velk_pd_map, map);
  EXPECT_NE(velk_pd_scratch, nullptr);
  EXPECT_EQ(velk_pd_get_header()->signature, 1);
}

// No candidate paths are set here, so the loader has to build them from the options directory. The
// first load finds only .rules.v2 there; the second has both defaults to choose from.
TEST(FlatLoad, DefaultPathsFollowTheOptionsDirectory) {
  TempDir tmp;
  velk_test::OptsOverride opts(tmp.path());
  velk::rw::write_flat_file(tmp / ".rules.v2", sample(2));
  EXPECT_EQ(velk_pd_database_init(), 1);
  EXPECT_EQ(velk_get_current_db_path(), tmp / ".rules.v2");
  std::filesystem::create_directories(tmp / "sigs/PA_RULES_VERSION");
  velk::rw::write_flat_file(tmp / "sigs/PA_RULES_VERSION/.rules.v2", sample(1));
  // Equal times make the result depend on the order of the two defaults. With the times left as
  // written, the file under sigs could win merely for being newer; in a tie, signature 1 proves
  // that it is the primary.
  set_mtime(tmp / "sigs/PA_RULES_VERSION/.rules.v2", 2000);
  set_mtime(tmp / ".rules.v2", 2000);
  EXPECT_EQ(velk_pd_database_init(), 1);
  EXPECT_EQ(velk_pd_get_header()->signature, 1);
  // There is no CandidatePaths object in this test to unload the database on exit, so it is done
  // by hand before the directory goes away.
  velk_pd_database_deinit();
}

// The header's first 16 bytes: magic and version.
TEST(FlatLoad, WrongMagicOrVersionOrTooShort) {
  const std::string good = velk::rw::flat_file_bytes(sample());
  // Returns a copy of the good image with one 8-byte word replaced, leaving good intact for the
  // other rows. The magic is the word at offset 0 and the version the word at offset 8. The two
  // versions tried lie directly below and above 1792, so a check for a minimum or a maximum alone
  // would let one of them through.
  auto with = [&](uint64_t off, uint64_t value) {
    std::string b = good;
    std::memcpy(&b[off], &value, sizeof value);
    return b;
  };
  struct Row {
    const char* what;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {"magic", with(0, 0x5C005C005C005C01ull)},
      {"magic byte-swapped", with(0, 0x005C005C005C005Cull)},
      {"version 1791", with(8, 1791)},
      {"version 1793", with(8, 1793)},
      {"empty file", ""},
      {"magic alone", good.substr(0, 8)},
      {"magic and version only", good.substr(0, 16)},
      {"header cut short", good.substr(0, 90)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir tmp;
    write_file(tmp / "p", r.bytes);
    CandidatePaths paths(tmp / "p", tmp / "s");
    EXPECT_EQ(velk_pd_database_init(), 0);
    expect_unloaded();
    EXPECT_EQ(velk_get_current_db_path(), tmp / "p") << "the path is recorded before the checks";
  }
}

// A directory exists and so can be picked as a candidate, but it has no file contents to map. The
// load must fail and leave no descriptor open.
TEST(FlatLoad, DirectoryAsCandidate) {
  TempDir tmp;
  CandidatePaths paths(tmp.path(), tmp / "s");
  EXPECT_EQ(velk_pd_database_init(), 0);
  expect_unloaded();
}

TEST(FlatLoad, DatabaseListOfNone) {
  FlatFile f = sample();
  // Without a list there is nothing to allocate scratch for, and that alone is no reason to refuse
  // the file. This differs from a list whose databases are unusable, which the next test covers.
  f.database_list = false;
  velk_test::LoadedFlat db(f);
  EXPECT_EQ(db.loaded(), 1);
  EXPECT_NE(velk_pd_map, nullptr);
  EXPECT_EQ(velk_pd_scratch, nullptr);
  uint64_t st = 0;
  // The text a|b would match both patterns of database 0, so a scan would leave bits 20 and 30
  // behind. Bit 1 comes from the initial state of sample(), and bit 2 also appears in tests that
  // set no initial bits. Rule 100 needs bit 30, hence no match is returned.
  EXPECT_EQ(match_rules(db.function(0), "a|b", 3, 0, 0, &st), nullptr);
  EXPECT_EQ(st, velk_test::bit(1) | velk_test::bit(2)) << "no scan ran";
}

// Databases the library will not use leave no scratch, and a file without
// one would find nothing: it is refused, so the loader falls back to the
// region-dump database.
TEST(FlatLoad, DatabasesTheLibraryRefusesAreRefused) {
  struct Case {
    const char* what;
    uint64_t shift;
    bool wrong_version;
  };
  for (const Case& c : {Case{"stored 1 byte off its alignment", 1, false},
                        Case{"stored 8 bytes off its alignment", 8, false},
                        Case{"another library version", 0, true}}) {
    SCOPED_TRACE(c.what);
    FlatFile f = sample();
    f.database_shift = c.shift;
    FlatLayout layout;
    std::string bytes = velk::rw::flat_file_bytes(f, &layout);
    // Only the second database is altered. The function's own flow database is the first and
    // remains usable, so the case shows that one bad entry in the list is enough to refuse the
    // whole file.
    if (c.wrong_version) bytes[layout.databases[1] + 4] ^= 1;  // hs_database_t.version
    TempDir tmp;
    write_file(tmp / "p", bytes);
    CandidatePaths paths(tmp / "p", tmp / "s");
    EXPECT_EQ(velk_pd_database_init(), 0);
    expect_unloaded();
  }
}

TEST(FlatLoad, RefusedFlatFileFallsBackToTheRegionDump) {
  velk_test::OptsDir opts("velk-flat-fallback");
  FlatFile f = sample();
  // The image is well formed apart from the placement of its databases, so the flat loader gets as
  // far as examining them before it gives up.
  f.database_shift = 8;
  std::filesystem::create_directories(opts / "sigs/PA_RULES_VERSION");
  velk::rw::write_flat_file(opts / velk_pd_default_primary, f);
  velk::rw::RuleDb db;
  // The value differs from the signature 1 that sample() writes, so the check at the end cannot be
  // met by the flat file.
  db.signature = 4242;
  db.write_dump(opts / ".rules");
  write_file(opts / ".velk-lock", "");
  // The refusal of the flat file must not surface as an error: the caller sees an ordinary
  // successful load, and only the database version tells which format was used.
  ASSERT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_OK);
  EXPECT_EQ(velk_get_database_version(), VELK_DB_VERSION_REGION);
  ASSERT_NE(velk_get_global_data(), nullptr);
  EXPECT_EQ(velk_get_global_data()->signature, 4242);
  velk_free_global_copy();
}

TEST(FlatLoad, SecondInitReplacesTheFirstAndAFailedOneUnloads) {
  TempDir tmp;
  CandidatePaths paths(tmp / "p", tmp / "s");
  velk::rw::write_flat_file(tmp / "p", sample(1));
  ASSERT_EQ(velk_pd_database_init(), 1);
  EXPECT_EQ(velk_pd_get_header()->signature, 1);

  velk::rw::write_flat_file(tmp / "s", sample(2));
  // Moves the primary far into the past, so the freshly written secondary is newer whatever the
  // resolution of the file system's clock.
  set_mtime(tmp / "p", 1000);
  ASSERT_EQ(velk_pd_database_init(), 1);
  EXPECT_EQ(velk_pd_get_header()->signature, 2);
  EXPECT_NE(velk_pd_scratch, nullptr);

  // The rewritten secondary is still the newer file and is chosen again. Its refusal unloads the
  // database with signature 2, and the primary is not tried in its place although it is still a
  // good file. Compare NeitherFileExists, where having no candidate keeps the old database.
  write_file(tmp / "s", "not a flat database");
  EXPECT_EQ(velk_pd_database_init(), 0);
  expect_unloaded();
}

TEST(FlatLoad, DeinitTwice) {
  // Unloading with nothing loaded must be harmless, because CandidatePaths unloads on exit whether
  // or not a load succeeded. The block below unloads twice by hand, and the destructor of db makes
  // it a third time.
  velk_pd_database_deinit();
  expect_unloaded();
  {
    velk_test::LoadedFlat db(sample());
    ASSERT_EQ(db.loaded(), 1);
    velk_pd_database_deinit();
    expect_unloaded();
    velk_pd_database_deinit();
    expect_unloaded();
  }
  expect_unloaded();
}

// A file image written as the only candidate and loaded; unloaded on exit.
struct LoadedImage {
  // The paths must be set and the file written before init runs, so the load is the last step. A
  // refused image is not an error here: loaded stays 0 and the test decides what that means.
  explicit LoadedImage(const std::string& bytes) : paths(tmp / "p", tmp / "s") {
    write_file(tmp / "p", bytes);
    loaded = velk_pd_database_init();
  }
  // Valid only while loaded is 1, because the address is counted from velk_pd_map, which is null
  // after a refusal. The layout must come from the same image, and at() throws for an index the
  // layout does not have.
  const velk_pd_function* function(const FlatLayout& layout, size_t i) const {
    return reinterpret_cast<const velk_pd_function*>(velk_pd_map + layout.functions.at(i).record);
  }

  // The order matters: paths is built from tmp, so tmp comes first. Destruction runs the other
  // way, unloading the database before its directory is removed.
  TempDir tmp;
  CandidatePaths paths;
  int loaded = 0;
};

// A none entry ends the confirmation table: an id past it confirms nothing.
TEST(FlatLoad, NoneEntryEndsTheConfirmationTable) {
  FlatFile f;
  f.state_words = 1;
  f.confirms = {{30, "x"}, {31, "y"}, {32, "z"}};
  // Only the outer two entries are used by patterns. The entry for y, which is about to be
  // overwritten, has no pattern, so x and z show the effect on what lies before and after the gap.
  f.databases = {{{"x", f.confirmed_id(0)}, {"z", f.confirmed_id(2)}}};
  FlatFunction fn;
  fn.flags = 0x4;
  fn.flow_db = 0;
  f.functions = {fn};
  FlatLayout layout;
  std::string bytes = velk::rw::flat_file_bytes(f, &layout);
  const uint64_t none = 0;
  // Table entries are 8-byte offsets, so + 8 is entry 1. Entry 2 at + 16 still points to a sound
  // record for z, yet it must no longer be reached.
  std::memcpy(&bytes[layout.confirm_table + 8], &none, 8);
  LoadedImage img(bytes);
  ASSERT_EQ(img.loaded, 1);
  const velk_pd_function* fun = img.function(layout, 0);
  uint64_t st = 0;
  match_rules(fun, "x", 1, 0, 0, &st);
  EXPECT_EQ(st, velk_test::bit(2) | velk_test::bit(30));
  // The state passed in still holds bit 30 from the call before. That it is gone afterwards shows
  // that match_rules starts the state anew instead of adding to it.
  match_rules(fun, "z", 1, 0, 0, &st);
  EXPECT_EQ(st, velk_test::bit(2));
}


// The table ends at its "none" entry, which must lie in the file: a
// table whose terminator was overwritten by what is no confirmation
// record, or which runs to the end of the file, refuses the file.
TEST(FlatLoad, ConfirmationTableWithoutTerminatorIsRefused) {
  FlatFile f;
  f.state_words = 1;
  f.confirms = {{30, "x"}, {31, "y"}};
  // The third id refers to entry 2, though only entries 0 and 1 have records. It lands on the slot
  // of the terminator, the one overwritten below.
  f.databases = {{{"x", f.confirmed_id(0)}, {"y", f.confirmed_id(1)}, {"q", f.confirmed_id(2)}}};
  FlatFunction fn;
  fn.flags = 0x4;
  fn.flow_db = 0;
  f.functions = {fn};
  FlatLayout layout;
  const std::string good = velk::rw::flat_file_bytes(f, &layout);
  // The three values are an offset far outside the file, an offset inside it where the initial
  // state lies, and an offset inside the header. A bounds check alone would catch only the first.
  for (uint64_t other : {uint64_t{0x4141414141414141}, uint64_t{layout.initial_state}, uint64_t{8}}) {
    SCOPED_TRACE(other);
    std::string bytes = good;
    std::memcpy(&bytes[layout.confirm_table + 16], &other, 8);
    LoadedImage img(bytes);
    EXPECT_EQ(img.loaded, 0);
  }
  // The file cut right after the table's entries: no room for the "none".
  LoadedImage cut(good.substr(0, layout.confirm_table + 16));
  EXPECT_EQ(cut.loaded, 0);
}

// An entry that is not a sound confirmation record (one past the end of
// the file, a damaged pattern, ...) refuses the file whole, as any other
// damaged record does: a table that ended there would leave the rules
// behind it never confirmed.
TEST(FlatLoad, UnsoundConfirmationRefusesTheFile) {
  using Patch = std::function<void(std::string&, const FlatLayout&)>;
  auto put64 = [](std::string& b, uint64_t off, uint64_t v) { std::memcpy(&b[off], &v, 8); };
  auto put32 = [](std::string& b, uint64_t off, int32_t v) { std::memcpy(&b[off], &v, 4); };
  // The compiled pattern is stored directly behind its fixed record, so this is the distance from
  // one to the other. The cases below damage its first word at pat and its size at pat + 4.
  const uint64_t pat = sizeof(velk_pd_confirm);
  // sample() has W = 1, so the valid bits are 0 to 63 and 64 is the first one outside. The record
  // at size - 8 begins inside the file but does not fit, which a check of the start offset alone
  // would miss.
  const std::vector<std::pair<const char*, Patch>> damages = {
      {"bit 64 x W", [&](std::string& b, const FlatLayout& l) { put32(b, l.confirms[0], 64); }},
      {"bit negative", [&](std::string& b, const FlatLayout& l) { put32(b, l.confirms[0], INT32_MIN); }},
      {"record past the end", [&](std::string& b, const FlatLayout& l) { put64(b, l.confirm_table, b.size() - 8); }},
      {"record far past the end", [&](std::string& b, const FlatLayout& l) { put64(b, l.confirm_table, b.size() + 4096); }},
      {"pattern damaged", [&](std::string& b, const FlatLayout& l) { put32(b, l.confirms[0] + pat, 0x12345678); }},
      {"pattern larger than the file",
       [&](std::string& b, const FlatLayout& l) { put32(b, l.confirms[0] + pat + 4, 0x7FFFFFF0); }},
      {"pattern size below the fixed pattern header",
       [&](std::string& b, const FlatLayout& l) { put32(b, l.confirms[0] + pat + 4, 32); }},
      {"study data larger than the file", [&](std::string& b, const FlatLayout& l) { put32(b, l.studies[0], 0x7FFFFFF0); }},
      {"study data too small to be real", [&](std::string& b, const FlatLayout& l) { put32(b, l.studies[0], 8); }},
      {"study data past the end",
       [&](std::string& b, const FlatLayout& l) { put64(b, l.confirms[0] + offsetof(velk_pd_confirm, study), b.size()); }},
  };
  FlatLayout layout;
  const std::string good = velk::rw::flat_file_bytes(sample(), &layout);
  // An offset of 0 would mean there is no study data. The study cases would then write over the
  // start of the header, and the file would be refused for its magic instead.
  ASSERT_NE(layout.studies[0], 0u);
  {
    // The control: if the undamaged image did not load, the refusals below would prove nothing.
    // The inner block unloads it before the first damaged one is tried.
    LoadedImage img(good);
    ASSERT_EQ(img.loaded, 1);
  }
  for (const auto& [what, apply] : damages) {
    SCOPED_TRACE(what);
    std::string bytes = good;
    apply(bytes, layout);
    LoadedImage img(bytes);
    EXPECT_EQ(img.loaded, 0);
  }
}

// ---- malformed files ------------------------------------------------------------

struct Damage {
  const char* what;
  // Changes the image of sample(); may append bytes.
  std::function<void(std::string& bytes, const FlatLayout& layout)> apply;
};

// Copies the bytes instead of writing through a pointer, since an offset need not be aligned. The
// caller must keep off + 8 within the string; nothing here extends it.
void put64(std::string& b, uint64_t off, uint64_t v) { std::memcpy(&b[off], &v, 8); }
void put32(std::string& b, uint64_t off, int32_t v) { std::memcpy(&b[off], &v, 4); }
// Appends bytes at an 8-byte boundary and returns their offset.
uint64_t append(std::string& b, const std::string& tail) {
  // Rounds the size up to a multiple of 8: 13 becomes 16, and 16 stays 16. The tail then forms the
  // very last bytes of the image, which the cases without a terminator depend on. In calls such as
  // put64(b, off, append(b, ...)) the string has already grown when the word is written, and off
  // still holds because existing bytes do not move within it.
  b.resize((b.size() + 7) / 8 * 8, '\0');
  const uint64_t off = b.size();
  b += tail;
  return off;
}
std::string words(std::initializer_list<uint64_t> ws) {
  std::string s;
  // The explicit length keeps zero bytes, which a plain C string would end at.
  for (uint64_t w : ws) s.append(reinterpret_cast<const char*>(&w), 8);
  return s;
}

// The function list starts right behind the header, so this is the offset of its first entry, the
// one belonging to function 0.
constexpr uint64_t kFnList = sizeof(velk_pd_header);

TEST(FlatLoad, MalformedFilesAreRefused) {
  // A case has to get past the other checks to reach the one it is named after, which is why some
  // of them patch several fields. The sizes used are those of the copy being damaged, taken after
  // whatever the case has appended by then.
  const std::vector<Damage> damages = {
      {"function list entry past the end",
       [](std::string& b, const FlatLayout&) { put64(b, kFnList, b.size() + 64); }},
      {"function record over the end",
       [](std::string& b, const FlatLayout&) { put64(b, kFnList, b.size() - 32); }},
      {"fopen record past the end",
       [](std::string& b, const FlatLayout&) { put64(b, offsetof(velk_pd_header, fopen_function), b.size()); }},
      {"request-init record past the end",
       [](std::string& b, const FlatLayout&) { put64(b, offsetof(velk_pd_header, rinit_function), 1ull << 40); }},
      {"function name past the end",
       [](std::string& b, const FlatLayout& l) { put64(b, l.functions[0].record, b.size()); }},
      {"function name without a terminator",
       [](std::string& b, const FlatLayout& l) { put64(b, l.functions[0].record, append(b, "abc")); }},
      {"flow database past the end",
       [](std::string& b, const FlatLayout& l) {
         put64(b, l.functions[0].record + offsetof(velk_pd_function, flow_db), b.size() + 8);
       }},
      {"database not in the database list",
       [](std::string& b, const FlatLayout& l) {
         // The initial state lies inside the file, so the offset passes a bounds check and only
         // the comparison with the database list can reject it.
         put64(b, l.functions[0].record + offsetof(velk_pd_function, script_db), l.initial_state);
       }},
      {"exclusion database not in the list",
       [](std::string& b, const FlatLayout& l) { put64(b, offsetof(velk_pd_header, exclusion_db), l.databases[0] + 64); }},
      {"database list entry past the end",
       [](std::string& b, const FlatLayout& l) { put64(b, l.database_list, b.size()); }},
      {"unterminated database list",
       [](std::string& b, const FlatLayout& l) {
         put64(b, offsetof(velk_pd_header, database_list), append(b, words({l.databases[0], l.databases[1]})));
       }},
      {"database cut short by the end of the file",
       [](std::string& b, const FlatLayout& l) {
         // A copy of the first kilobyte of a database, where its header
         // promises more; without a list it only has to fit the file.
         const uint64_t keep = 1024;
         // Gives the copy the same position within 64 bytes as the original, so that it is not
         // refused for its alignment. With a file of 1000 bytes and a database at 4120, the size
         // becomes 1024 + 24 = 1048, and both offsets leave a remainder of 24.
         b.resize((b.size() + 63) / 64 * 64 + l.databases[0] % 64, '\0');
         const uint64_t off = b.size();
         b += b.substr(l.databases[0], keep);
         // With the list gone the copy cannot be turned down for not being in it, which leaves its
         // length as the thing to check.
         put64(b, offsetof(velk_pd_header, database_list), 0);
         put64(b, offsetof(velk_pd_header, exclusion_db), off);
       }},
      {"unterminated clear list",
       [](std::string& b, const FlatLayout& l) {
         // The clear list of function 0 runs on through its rule list to the
         // end of the file, every entry the fopen record's clear record
         // (written before it); the function takes the fopen record's name.
         const velk::rw::FlatFunctionLayout& f = l.functions[0];
         // The name offset is the first word of a function record. The cut below may remove the
         // name that belongs to function 0, so it borrows one that lies before the cut.
         std::memcpy(&b[f.record], &b[l.fopen->record], 8);
         put64(b, f.clear_list, l.fopen->clears[0]);
         put64(b, f.clear_list + 8, l.fopen->clears[0]);
         put64(b, f.rule_list, l.fopen->clears[0]);
         put64(b, f.rule_list + 8, l.fopen->clears[0]);
         // Keeps exactly the two words written at the rule list. The last entry therefore ends
         // where the file ends, and no zero word follows to stop the walk.
         b.resize(f.rule_list + 16);
       }},
      {"shadow list past the end",
       [](std::string& b, const FlatLayout&) { put64(b, offsetof(velk_pd_header, shadow_list), b.size() - 2); }},
      {"shadow list longer than the file",
       [](std::string& b, const FlatLayout&) {
         // The list begins with its count: 1000 entries are promised and only 4 bytes follow.
         const uint32_t n = 1000;
         put64(b, offsetof(velk_pd_header, shadow_list), append(b, std::string(reinterpret_cast<const char*>(&n), 4) + "abcd"));
       }},
      {"shadow list out of order",
       [](std::string& b, const FlatLayout&) {
         // A count of 2 and both entries are present, so the length is right and only the
         // descending order, 1006 before 1001, is wrong.
         const uint32_t list[] = {2, 1006, 1001};
         put64(b, offsetof(velk_pd_header, shadow_list), append(b, std::string(reinterpret_cast<const char*>(list), 12)));
       }},
      {"rule past the end",
       [](std::string& b, const FlatLayout& l) { put64(b, l.functions[0].rule_list, b.size() + 1); }},
      {"rule's required state over the end",
       [](std::string& b, const FlatLayout& l) {
         // The fixed part of the rule fits exactly, but its required state, one word for W = 1,
         // would begin at the end of the file.
         put64(b, l.functions[0].rule_list, append(b, std::string(sizeof(velk_pd_rule), '\0')));
       }},
      {"rule group over the end",
       [](std::string& b, const FlatLayout& l) {
         put64(b, l.functions[0].rules[0] + offsetof(velk_pd_rule, group), b.size() - 4);
       }},
      {"rule name without a terminator",
       [](std::string& b, const FlatLayout& l) {
         put64(b, l.functions[0].rules[0] + offsetof(velk_pd_rule, name), append(b, "r100"));
       }},
      {"clear record over the end",
       [](std::string& b, const FlatLayout& l) { put64(b, l.functions[0].clear_list, b.size() - 8); }},
      {"clear bit 64 x W",
       [](std::string& b, const FlatLayout& l) { put32(b, l.functions[0].clears[0], 64); }},
      {"clear bit negative",
       [](std::string& b, const FlatLayout& l) { put32(b, l.functions[0].clears[0], -1); }},
      {"W = 0", [](std::string& b, const FlatLayout&) { put32(b, offsetof(velk_pd_header, state_words), 0); }},
      {"W negative", [](std::string& b, const FlatLayout&) { put32(b, offsetof(velk_pd_header, state_words), -3); }},
      {"W above the stack bound",
       [](std::string& b, const FlatLayout&) { put32(b, offsetof(velk_pd_header, state_words), 1025); }},
      {"initial state none",
       [](std::string& b, const FlatLayout&) { put64(b, offsetof(velk_pd_header, initial_state), 0); }},
      {"initial state over the end",
       [](std::string& b, const FlatLayout&) { put64(b, offsetof(velk_pd_header, initial_state), b.size() - 4); }},
      {"function list without a terminator",
       [](std::string& b, const FlatLayout&) {
         // A header that is the whole file: its one function entry is the
         // last word.
         b.resize(kFnList + 8);
         // The cut drops everything behind the first list entry, so offsets into that part are set
         // to none. The initial state may not be none and is pointed at a word inside the header
         // instead.
         put64(b, offsetof(velk_pd_header, initial_state), 8);
         put64(b, offsetof(velk_pd_header, confirm_table), 0);
         put64(b, offsetof(velk_pd_header, database_list), 0);
         put64(b, offsetof(velk_pd_header, exclusion_db), 0);
         put64(b, offsetof(velk_pd_header, fopen_function), 0);
         // Any value but 0 counts as an entry, so the list goes on and its next word would lie
         // just past the end.
         put64(b, kFnList, 8);
       }},
  };
  const FlatFile file = sample();
  FlatLayout layout;
  const std::string good = velk::rw::flat_file_bytes(file, &layout);
  ASSERT_NE(layout.studies[0], 0u);
  // The case of the shortened database copies 1024 bytes. That is a truncated database only if the
  // real one is larger.
  ASSERT_GT(layout.database_sizes[0], 1024u);
  {
    TempDir tmp;
    write_file(tmp / "p", good);
    CandidatePaths paths(tmp / "p", tmp / "s");
    ASSERT_EQ(velk_pd_database_init(), 1) << "the undamaged file loads";
  }
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    // The layout describes the undamaged image, so each case starts from a fresh copy; offsets
    // would no longer fit an image already cut or extended by another case.
    std::string bytes = good;
    d.apply(bytes, layout);
    TempDir tmp;
    write_file(tmp / "p", bytes);
    CandidatePaths paths(tmp / "p", tmp / "s");
    EXPECT_EQ(velk_pd_database_init(), 0);
    expect_unloaded();
  }
}

}  // namespace
