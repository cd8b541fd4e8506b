// Rules white-list file: reading both versions, the echo, the buffer, damaged
// files, release and the white-list test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "containers/containers.h"
#include "include/velk/script.h"
#include "include/velk/whitelist.h"
#include "ruledb/whitelist.h"
#include "rulewriter/whitelist_writer.h"
#include "tests/support/temp_dir.h"
#include "util/bytes.h"

namespace {

using velk::rw::WlFileOptions;
using velk::rw::WlRecord;

std::string ptr_text(const void* p) {
  char b[64];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

// Both padding lines carry the address of a record's first id. The ok form is expected when the
// ids lie at a multiple of 4 in the buffer, the other when they do not: offset 12 is ok, offset 13
// is not.
std::string ok_line(const void* p) { return "# rules padding ok [" + ptr_text(p) + "]"; }
std::string bad_line(const void* p) { return "# rules bad padding warning [" + ptr_text(p) + "]"; }

// The reader keeps its state in globals (buffer, version, global entry, current script's entry,
// allocator), so every test has to start from the same state and leave it behind. The map belongs
// to the fixture, but its values are addresses inside the shared buffer.
class Whitelist : public ::testing::Test {
 protected:
  void SetUp() override { reset_state(); }
  void TearDown() override { reset_state(); }

  void reset_state() {
    // The map goes first because its values point into the buffer that the next call gives back.
    velk_free_rules_whitelist(&map_);
    velk_free_wl_buffer();
    velk_wl_global = nullptr;
    velk_cur_script_wl = nullptr;
    velk_wl_api_ver = velk_wl_version_3;
    // Puts malloc back after a test that installed a failing allocator; without this, later tests
    // could not read a file too large for the static buffer.
    velk_wl_alloc = [](size_t n) { return std::malloc(n); };
  }

  std::string file(const std::string& bytes, const std::string& name = "rules_whitelist") {
    const std::string path = dir_ + "/" + name;
    velk::rw::write_bytes_file(path, bytes);
    return path;
  }

  // Reads path with the echo on and returns the echo's lines.
  std::vector<std::string> read_echo(const std::string& path) {
    const std::string out = dir_ + "/echo.txt";
    const int fd = open(out.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    EXPECT_GE(fd, 0);
    velk_read_whitelist_from_file2(&map_, path.c_str(), fd);
    close(fd);
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Null means that the name is not in the map. A found pointer is the stored address itself, so
  // tests can compare it with an offset into velk_wl_buffer. For version 3 it leads to the first
  // id, for version 4 to the count byte.
  const unsigned char* entry(const char* name) {
    void* e = nullptr;
    return velk::map_load(map_, name, &e) ? static_cast<const unsigned char*>(e) : nullptr;
  }

  // Goes through load_le because version 4 ids can start at an odd address, where a plain uint32_t
  // read would be undefined behaviour.
  static std::vector<uint32_t> ids(const unsigned char* p, size_t k) {
    std::vector<uint32_t> v;
    for (size_t i = 0; i < k; ++i) v.push_back(velk::load_le<uint32_t>(p + 4 * i));
    return v;
  }
  static std::vector<uint32_t> v3_ids(const unsigned char* e) { return ids(e, 32); }
  static std::vector<uint32_t> v4_ids(const unsigned char* e) { return ids(e + 1, e[0]); }

  static std::vector<uint32_t> padded(std::vector<uint32_t> v) {
    v.resize(32, 0);
    return v;
  }

  // Must stay above dir_: members are initialised in declaration order, and dir_ is built from
  // tmp_.path().
  const velk_test::TempDir tmp_{"velk-wl"};
  const std::string dir_ = tmp_.path();
  // Has to start as all zeros, the form of an empty map, since SetUp passes it to
  // velk_free_rules_whitelist before anything is read.
  velk_map_ptr map_{};
};

// ---- Version 3 ---------------------------------------------------------------

TEST_F(Whitelist, V3ExampleEchoAndEntries) {
  const std::string path = file(velk::rw::whitelist_v3_bytes({{"index.php", {5, 0, 9}}, {"", {7}}}));
  const std::vector<std::string> echo = read_echo(path);

  // A version 3 file is a 4-byte version followed by records of 4228 bytes: 4100 bytes up to the
  // ids, then 32 * 4 = 128 bytes of ids. The first ids are therefore at 4104 and the second at
  // 8332.
  const unsigned char* first_ids = velk_wl_buffer + 4 + 4100;
  const unsigned char* second_ids = first_ids + 4228;
  const std::vector<std::string> want = {
      "---",         "# API_VER: 3", "\"index.php\":", ok_line(first_ids), "- 5", "- 9",
      "\"\":",       ok_line(second_ids), "- 7",     "...",
  };
  EXPECT_EQ(echo, want);

  EXPECT_EQ(velk_wl_api_ver, 3u);
  ASSERT_EQ(entry("index.php"), first_ids);
  // The ids are sorted in place in the buffer, largest first. The echo above still shows file
  // order and leaves out the 0, so 5, 0, 9 appears there as 5, 9 and here as 9, 5, 0.
  EXPECT_EQ(v3_ids(first_ids), padded({9, 5, 0}));
  ASSERT_EQ(velk_wl_global, second_ids);
  EXPECT_EQ(v3_ids(velk_wl_global), padded({7}));
  EXPECT_EQ(entry(""), nullptr) << "the global record is not put into the map";
  EXPECT_EQ(map_.core.node_count, 1u);
}

TEST_F(Whitelist, V3EmptyNamedRecords) {
  // The first empty-named record with a non-zero id is the global entry; an
  // all-zero one before it does not count, and later ones go into the map.
  const std::string path =
      file(velk::rw::whitelist_v3_bytes({{"", {}}, {"", {4, 8}}, {"", {6}}, {"a.php", {}}}));
  const std::vector<std::string> echo = read_echo(path);
  ASSERT_EQ(echo.size(), 12u);
  EXPECT_EQ(echo[2], "\"\": []");
  EXPECT_EQ(echo[10], "\"a.php\": []");

  ASSERT_NE(velk_wl_global, nullptr);
  EXPECT_EQ(v3_ids(velk_wl_global), padded({8, 4}));
  const unsigned char* e = entry("");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(v3_ids(e), padded({6})) << "the later empty-named record replaces the all-zero one";
  // A named record with no ids is stored, not dropped, because under version 3 an all-zero entry
  // excludes every rule for its script.
  ASSERT_NE(entry("a.php"), nullptr);
  EXPECT_EQ(v3_ids(entry("a.php")), padded({}));
}

// A version 3 file must be 4 bytes plus a whole number of 4228-byte records. One byte too many or
// too few makes the reader pass over all records, not just the last, while the version and closing
// lines still appear.
TEST_F(Whitelist, V3WrongSizeReadsNothing) {
  for (const std::string& bytes : {
           velk::rw::whitelist_v3_bytes({{"a.php", {1}}}, WlFileOptions().with_trailing("x")),
           velk::rw::whitelist_v3_bytes({{"a.php", {1}}}, WlFileOptions().truncated_to(4 + 4227)),
           velk::rw::whitelist_v3_bytes({}),
       }) {
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ(read_echo(file(bytes)), (std::vector<std::string>{"---", "# API_VER: 3", "..."}));
    EXPECT_EQ(map_.core.node_count, 0u);
    EXPECT_EQ(velk_wl_global, nullptr);
  }
}

// Version 3 records have a fixed size, so a bad name costs just its own record: the next one is
// still found at 4 + 4228, with its ids 4100 bytes further on. The skipped record leaves no trace
// in the echo.
TEST_F(Whitelist, V3NameWithoutTerminatorIsSkipped) {
  const std::string path =
      file(velk::rw::whitelist_v3_bytes({WlRecord("evil.php", {3}).unterminated(), {"b.php", {2}}}));
  const std::vector<std::string> echo = read_echo(path);
  const std::vector<std::string> want = {
      "---", "# API_VER: 3", "\"b.php\":", ok_line(velk_wl_buffer + 4 + 4228 + 4100), "- 2", "..."};
  EXPECT_EQ(echo, want);
  EXPECT_EQ(map_.core.node_count, 1u);
  EXPECT_NE(entry("b.php"), nullptr);
}

// ---- Version 4 ---------------------------------------------------------------

TEST_F(Whitelist, V4EchoAndEntries) {
  // Offsets: each record is 2 (L) + L (name) + 1 (n) + 4n bytes. The echo
  // lists every id in file order, zeros included.
  const std::string bytes = velk::rw::whitelist_v4_bytes({
      {"a.php", {5, 0, 9}},  // at 4: count at 12, ids at 13
      {"b", {}},             // at 25: count at 29, no ids
      {"", {0, 7}},          // at 30: count at 33, ids at 34; the global entry
      {"c", {1}},            // at 42: count at 46, ids at 47
  });
  const std::vector<std::string> echo = read_echo(file(bytes));
  const unsigned char* b = velk_wl_buffer;
  // Offsets 13, 34 and 47 leave remainders 1, 2 and 3 when divided by 4, so each kind of
  // misalignment gets the warning line. The record without ids has no id address to report.
  const std::vector<std::string> want = {
      "---", "# API_VER: 4", "\"a.php\":", bad_line(b + 13), "- 5", "- 0", "- 9", "\"b\": []",
      "\"\":", bad_line(b + 34), "- 0", "- 7", "\"c\":", bad_line(b + 47), "- 1", "...",
  };
  EXPECT_EQ(echo, want);

  EXPECT_EQ(velk_wl_api_ver, 4u);
  // A version 4 entry begins at its count byte, one byte before the address in the echo. A lookup
  // needs that byte to know where the ids end.
  ASSERT_EQ(entry("a.php"), b + 12);
  // Sorting matters for more than searching: a script entry whose first id is 0 excludes every
  // rule, so the 0 in this record must end up behind 9 and 5.
  EXPECT_EQ(v4_ids(entry("a.php")), (std::vector<uint32_t>{9, 5, 0}));
  ASSERT_EQ(entry("b"), b + 29);
  EXPECT_EQ(entry("b")[0], 0);
  ASSERT_EQ(velk_wl_global, b + 33);
  EXPECT_EQ(v4_ids(velk_wl_global), (std::vector<uint32_t>{7, 0}));
  EXPECT_EQ(v4_ids(entry("c")), (std::vector<uint32_t>{1}));
}

TEST_F(Whitelist, V4AlignedIdsEchoPaddingOk) {
  // A 5-byte name field puts the ids at 4 + 2 + 5 + 1 = 12.
  const std::vector<std::string> echo = read_echo(file(velk::rw::whitelist_v4_bytes({{"abcd", {3}}})));
  ASSERT_EQ(echo.size(), 6u);
  EXPECT_EQ(echo[3], ok_line(velk_wl_buffer + 12));
}

TEST_F(Whitelist, V4DamagedFilesKeepTheRecordsBefore) {
  // Record "a.php": 2 + 6 + 1 + 8 = 17 bytes at 4 (ends at 21); "b": 2 + 2 +
  // 1 + 4 = 9 bytes at 21 (ends at 30); "z" with n = 0: 5 bytes at 30, its
  // count byte the file's last byte, so it is never stored.
  const std::vector<WlRecord> recs = {{"a.php", {1, 2}}, {"b", {3}}, {"z", {}}};
  const std::string full = velk::rw::whitelist_v4_bytes(recs);
  // 4 + 17 + 9 + 5 = 35. The cut positions below are counted from this layout, so a changed record
  // means working them out again.
  ASSERT_EQ(full.size(), 35u);
  const WlRecord overcount = WlRecord("b", {3}).with_count(2);
  const WlRecord unterminated = WlRecord("bad", {4}).unterminated();
  const WlRecord empty_field = WlRecord("", {4}).with_name_field_len(0);
  // The cuts go backwards through b, which starts at 21: 29 loses one byte of its id, 24 the
  // name's terminator, 23 everything behind the length field, 22 half of that field. Each time
  // a.php survives, so damage ends the reading without undoing it. A bad name field is merely
  // stepped over, because its length still leads to the next record.
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> stored;
  } cases[] = {
      {"n = 0 record whose count byte is the last byte", full, {"a.php", "b"}},
      {"n = 0 record followed by another", velk::rw::whitelist_v4_bytes({{"z", {}}, {"a", {1}}}), {"z", "a"}},
      {"cut before a count byte", full.substr(0, 34), {"a.php", "b"}},
      {"cut inside the ids", full.substr(0, 29), {"a.php"}},
      {"cut inside a name", full.substr(0, 24), {"a.php"}},
      {"cut after a length field", full.substr(0, 23), {"a.php"}},
      {"only a length byte", full.substr(0, 22), {"a.php"}},
      {"ends exactly after a record", full.substr(0, 21), {"a.php"}},
      {"count promises more ids than the file holds",
       velk::rw::whitelist_v4_bytes({{"a.php", {1}}, overcount}), {"a.php"}},
      {"name field without a terminator is skipped",
       velk::rw::whitelist_v4_bytes({unterminated, {"c", {5}}}), {"c"}},
      {"empty name field is skipped", velk::rw::whitelist_v4_bytes({empty_field, {"c", {5}}}), {"c"}},
      {"name field longer than its text",
       velk::rw::whitelist_v4_bytes({WlRecord("d", {6}).with_name_field_len(9)}),
       {"d"}},
      {"header only", velk::rw::whitelist_v4_bytes({}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reading adds to the map without emptying it, so records of the previous case would spoil the
    // count below.
    velk_free_rules_whitelist(&map_);
    const std::vector<std::string> echo = read_echo(file(c.bytes));
    ASSERT_GE(echo.size(), 3u);
    EXPECT_EQ(echo.back(), "...");
    EXPECT_EQ(map_.core.node_count, c.stored.size());
    for (const std::string& name : c.stored) EXPECT_NE(entry(name.c_str()), nullptr) << name;
  }
}

// ---- Buffer, failures, versions ----------------------------------------------------

TEST_F(Whitelist, BufferMovesToTheHeapAtItsCapacity) {
  const std::string below = velk::rw::whitelist_v4_bytes({{"a.php", {1}}}, WlFileOptions().padded_to(99999));
  velk_read_whitelist_from_file(&map_, file(below).c_str());
  EXPECT_TRUE(velk_wl_buffer_is_static());
  EXPECT_NE(entry("a.php"), nullptr);

  velk_free_rules_whitelist(&map_);
  const std::string at = velk::rw::whitelist_v4_bytes({{"a.php", {1}}, {"", {2}}}, WlFileOptions().padded_to(100000));
  ASSERT_EQ(at.size(), 100000u);
  velk_read_whitelist_from_file(&map_, file(at).c_str());
  EXPECT_FALSE(velk_wl_buffer_is_static());
  EXPECT_EQ(velk_wl_capacity, 100000u);
  const unsigned char* e = entry("a.php");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e >= velk_wl_buffer && e < velk_wl_buffer + velk_wl_capacity);
  // Set by hand, without choosing a script by name. Id 1 then matches through the script entry and
  // id 2 through the global one.
  velk_cur_script_wl = e;
  EXPECT_EQ(velk_is_file_white_listed(1), 1);
  EXPECT_EQ(velk_is_file_white_listed(2), 1);

  // A smaller file reuses the heap buffer.
  velk_free_rules_whitelist(&map_);
  velk_read_whitelist_from_file(&map_, file(below).c_str());
  EXPECT_FALSE(velk_wl_buffer_is_static());
  EXPECT_NE(entry("a.php"), nullptr);

  velk_free_rules_whitelist(&map_);
  // An address inside the heap buffer is enough here. Releasing the buffer has to clear this
  // pointer, which would otherwise lead into freed memory.
  velk_cur_script_wl = velk_wl_buffer + 4;
  velk_free_wl_buffer();
  EXPECT_TRUE(velk_wl_buffer_is_static());
  EXPECT_EQ(velk_wl_capacity, velk_wl_static_capacity);
  EXPECT_EQ(velk_cur_script_wl, nullptr);
  EXPECT_EQ(velk_wl_global, nullptr);
}

TEST_F(Whitelist, FailedLargerBufferLeavesTheWhitelistAsItWas) {
  velk_read_whitelist_from_file(&map_, file(velk::rw::whitelist_v3_bytes({{"a.php", {1}}, {"", {2}}})).c_str());
  const unsigned char* a = entry("a.php");
  const unsigned char* g = velk_wl_global;
  ASSERT_NE(a, nullptr);
  ASSERT_NE(g, nullptr);
  velk_cur_script_wl = a;

  velk_wl_alloc = [](size_t) -> void* { return nullptr; };
  const std::string big = velk::rw::whitelist_v4_bytes({{"b.php", {3}}}, WlFileOptions().padded_to(150000));
  // The opening line is written before memory is asked for. The version and closing lines are
  // missing because the read stops when the allocation fails.
  EXPECT_EQ(read_echo(file(big, "big")), (std::vector<std::string>{"---"}));
  EXPECT_TRUE(velk_wl_buffer_is_static());
  // The version has to stay with the old entries: under version 4 the first byte of a version 3
  // entry would be taken for a count.
  EXPECT_EQ(velk_wl_api_ver, 3u);
  EXPECT_EQ(entry("a.php"), a);
  EXPECT_EQ(entry("b.php"), nullptr);
  EXPECT_EQ(velk_wl_global, g);
  EXPECT_EQ(velk_cur_script_wl, a);
  EXPECT_EQ(velk_is_file_white_listed(1), 1);
  EXPECT_EQ(velk_is_file_white_listed(2), 1);
}

TEST_F(Whitelist, UnreadableEmptyAndUnknownFiles) {
  velk_read_whitelist_from_file(&map_, file(velk::rw::whitelist_v3_bytes({{"a.php", {1}}})).c_str());
  ASSERT_EQ(map_.core.node_count, 1u);

  EXPECT_TRUE(read_echo(dir_ + "/missing").empty()) << "nothing is written for a file that cannot be opened";
  // A file that opens but is too short for the 4-byte version gets the opening and closing lines
  // without a version line, and changes neither the version nor the map.
  EXPECT_EQ(read_echo(file("")), (std::vector<std::string>{"---", "..."}));
  EXPECT_EQ(read_echo(file("\x04\x00", "short")), (std::vector<std::string>{"---", "..."}));
  EXPECT_EQ(velk_wl_api_ver, 3u);
  EXPECT_EQ(map_.core.node_count, 1u);

  const std::string v5 = velk::rw::whitelist_v4_bytes({{"b.php", {2}}}, WlFileOptions().with_api_ver(5));
  // An unknown version is still echoed and stored, but its records are not read. While 5 is
  // stored, velk_is_file_white_listed matches nothing.
  EXPECT_EQ(read_echo(file(v5)), (std::vector<std::string>{"---", "# API_VER: 5", "..."}));
  EXPECT_EQ(velk_wl_api_ver, 5u);
  EXPECT_EQ(map_.core.node_count, 1u) << "only the earlier key is left";
  EXPECT_EQ(entry("b.php"), nullptr);
}

TEST_F(Whitelist, ReadingResetsEntriesIntoTheFormerContent) {
  velk_read_whitelist_from_file(&map_, file(velk::rw::whitelist_v4_bytes({{"a.php", {1}}, {"", {2}}})).c_str());
  velk_cur_script_wl = entry("a.php");
  ASSERT_NE(velk_wl_global, nullptr);
  velk_free_rules_whitelist(&map_);
  EXPECT_NE(velk_cur_script_wl, nullptr) << "the script's entry outlives the map";

  // The next file puts other bytes where both entries were.
  velk_read_whitelist_from_file(&map_, file(velk::rw::whitelist_v4_bytes({{"long-name.php", {0xFFFFFFFF}}})).c_str());
  // The old entry was at offset 12, which now lies in the middle of the new name. A pointer that
  // was kept would read name bytes as a count and ids.
  EXPECT_EQ(velk_cur_script_wl, nullptr);
  EXPECT_EQ(velk_wl_global, nullptr);
  EXPECT_EQ(velk_is_file_white_listed(1), 0);
}

TEST_F(Whitelist, ReadingChoosesTheScriptEntryAgain) {
  // A reload (empty the map, read again) keeps the current script's
  // white-list in effect, taken from the file just read.
  const std::string same = file(velk::rw::whitelist_v4_bytes({{"/s/a.php", {1}}}), "same");
  velk_read_whitelist_from_file(&map_, same.c_str());
  velk_set_cur_php_fname("/s/a.php", &map_, 1);
  ASSERT_EQ(velk_is_file_white_listed(1), 1);

  velk_free_rules_whitelist(&map_);
  velk_read_whitelist_from_file(&map_, same.c_str());
  // Emptying the map does not lose the choice of script: the read looks up its name again and
  // stores the entry it finds in the refilled map.
  EXPECT_EQ(velk_cur_script_wl, entry("/s/a.php"));
  EXPECT_EQ(velk_is_file_white_listed(1), 1);

  // A changed file: the script's record now lies elsewhere and lists 2.
  velk_free_rules_whitelist(&map_);
  velk_read_whitelist_from_file(
      &map_, file(velk::rw::whitelist_v4_bytes({{"/s/other.php", {7}}, {"/s/a.php", {2}}}), "changed").c_str());
  ASSERT_NE(entry("/s/a.php"), nullptr);
  // In the first file the count byte was at 4 + 2 + 9 = 15. The record of /s/other.php takes 2 +
  // 13 + 1 + 4 = 20 bytes, so it is now at 35, and the old address would fall inside the other
  // script's name.
  EXPECT_EQ(velk_cur_script_wl, entry("/s/a.php"));
  EXPECT_EQ(velk_is_file_white_listed(2), 1);
  EXPECT_EQ(velk_is_file_white_listed(1), 0);
  EXPECT_EQ(velk_is_file_white_listed(7), 0);

  // A file without a record of the script leaves it without an entry, and a
  // script without an entry is not given one by a later read.
  velk_free_rules_whitelist(&map_);
  velk_read_whitelist_from_file(&map_, file(velk::rw::whitelist_v4_bytes({{"/s/b.php", {2}}}), "without").c_str());
  EXPECT_EQ(velk_cur_script_wl, nullptr);
  velk_free_rules_whitelist(&map_);
  velk_read_whitelist_from_file(&map_, same.c_str());
  EXPECT_EQ(velk_cur_script_wl, nullptr);
  // reset_state does not touch the chosen script name, so the test clears it here; otherwise reads
  // in later tests could look up /s/a.php.
  velk_set_cur_php_fname(nullptr, nullptr, 1);
}

TEST_F(Whitelist, FreeForgetsMapAndGlobal) {
  velk_read_whitelist_from_file(&map_, file(velk::rw::whitelist_v3_bytes({{"a.php", {1}}, {"", {2}}})).c_str());
  velk_cur_script_wl = entry("a.php");
  velk_free_rules_whitelist(&map_);
  const velk_map_ptr zero{};
  EXPECT_EQ(std::memcmp(&map_, &zero, sizeof map_), 0);
  EXPECT_EQ(velk_wl_global, nullptr);
  EXPECT_EQ(velk_is_file_white_listed(2), 0);
  // Emptying the map leaves the buffer in place, so the script's entry can still be read.
  EXPECT_EQ(velk_is_file_white_listed(1), 1) << "until the script is chosen again";
  velk_free_rules_whitelist(nullptr);

  // A file holding only the global record leaves the map all zero; freeing
  // it still forgets the global entry.
  velk_read_whitelist_from_file(&map_, file(velk::rw::whitelist_v3_bytes({{"", {2}}})).c_str());
  ASSERT_NE(velk_wl_global, nullptr);
  // An all-zero map does not mean that nothing was loaded, so the release must not return early
  // when it finds the map empty.
  ASSERT_EQ(std::memcmp(&map_, &zero, sizeof map_), 0);
  velk_cur_script_wl = nullptr;
  velk_free_rules_whitelist(&map_);
  EXPECT_EQ(velk_is_file_white_listed(2), 0);
}

// ---- The white-list test --------------------------------------------------------

TEST(WhitelistTest, ItemComparisonSortsLargestFirst) {
  const uint32_t a = 1, b = 2, big = 0xFFFFFFFFu;
  // Gives 1 when the first id is smaller, the reverse of the usual order, so qsort puts large ids
  // in front and zeros at the end.
  EXPECT_EQ(velk_wl_item_comp(&a, &b), 1);
  EXPECT_EQ(velk_wl_item_comp(&b, &a), -1);
  EXPECT_EQ(velk_wl_item_comp(&a, &a), 0);
  EXPECT_EQ(velk_wl_item_comp(&big, &a), -1) << "unsigned comparison";
  // The ids start at index 1, as they do behind the count byte of a version 4 entry, so the
  // comparison must not rely on aligned pointers.
  unsigned char raw[1 + 5 * 4];
  const uint32_t in[5] = {3, 0, big, 7, 3};
  std::memcpy(raw + 1, in, sizeof in);
  std::qsort(raw + 1, 5, 4, velk_wl_item_comp);  // unaligned elements
  uint32_t out[5];
  std::memcpy(out, raw + 1, sizeof out);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 5), (std::vector<uint32_t>{big, 7, 3, 3, 0}));
}

// Owns the bytes that the two global pointers will lead to. An Entry without bytes gives null,
// meaning that no entry is set; v4({}) differs from it, as it still has a count byte of 0.
struct Entry {
  std::vector<unsigned char> bytes;
  const unsigned char* get() const { return bytes.empty() ? nullptr : bytes.data(); }
};

// Version 3 entry: 32 ids, sorted largest first.
Entry v3(std::vector<uint32_t> ids) {
  ids.resize(32, 0);
  std::sort(ids.rbegin(), ids.rend());
  Entry e;
  e.bytes.resize(128);
  std::memcpy(e.bytes.data(), ids.data(), 128);
  return e;
}

// Version 4 entry: count byte, then the ids (unaligned), largest first.
Entry v4(std::vector<uint32_t> ids) {
  std::sort(ids.rbegin(), ids.rend());
  Entry e;
  e.bytes.resize(1 + 4 * ids.size());
  e.bytes[0] = static_cast<unsigned char>(ids.size());
  // data() of an empty vector may be null, and memcpy must not be given a null pointer even for 0
  // bytes.
  if (!ids.empty()) std::memcpy(e.bytes.data() + 1, ids.data(), 4 * ids.size());
  return e;
}

// A hit in either the script entry or the global entry gives 1. A script entry that starts with 0
// excludes every rule: in version 3 this means that all 32 slots are zero, in version 4 the count
// must also be at least 1. A version 3 global entry of zeros excludes nothing, and versions 0 and
// 5 give 0 even when the id is listed.
TEST(WhitelistTest, VersionDependentRules) {
  const Entry none;
  const struct {
    const char* what;
    uint32_t ver;
    Entry script, global;
    uint32_t id;
    int32_t want;
  } cases[] = {
      {"v3 id in the script entry", 3, v3({9, 4, 1}), none, 4, 1},
      {"v3 id not in the script entry", 3, v3({9, 4, 1}), none, 5, 0},
      {"v3 smallest and largest ids", 3, v3({9, 4, 1}), none, 1, 1},
      {"v3 unsigned order", 3, v3({0xFFFFFFFFu, 0x80000000u, 2}), none, 0x80000000u, 1},
      {"v3 all-zero script entry excludes every rule", 3, v3({}), none, 12345, 1},
      {"v3 id only in the global entry", 3, v3({9}), v3({3}), 3, 1},
      {"v3 global entry without the current script", 3, none, v3({3, 8}), 8, 1},
      {"v3 global entry has no all-zero rule", 3, none, v3({}), 5, 0},
      {"v3 nothing set", 3, none, none, 5, 0},
      {"v4 id in the script entry", 4, v4({9, 4, 1}), none, 9, 1},
      {"v4 id not in the script entry", 4, v4({9, 4, 1}), none, 3, 0},
      {"v4 first id 0 excludes every rule", 4, v4({0, 0}), none, 77, 1},
      {"v4 count 0 excludes nothing by itself", 4, v4({}), none, 77, 0},
      {"v4 count 0, global still searched", 4, v4({}), v4({77}), 77, 1},
      {"v4 id only in the global entry", 4, v4({1}), v4({6, 5}), 5, 1},
      {"v4 global with count 0", 4, none, v4({}), 5, 0},
      {"v4 255 ids", 4,
       [] {
         std::vector<uint32_t> v;
         // Sorted largest first, 300 = 100 * 3 is at index 155, far beyond the 32 slots of version
         // 3.
         for (uint32_t i = 1; i <= 255; ++i) v.push_back(i * 3);
         return v4(v);
       }(),
       none, 300, 1},
      {"v5 never white-lists", 5, v3({}), v3({5}), 5, 0},
      {"v0 never white-lists", 0, v4({5}), v4({5}), 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velk_wl_api_ver = c.ver;
    velk_cur_script_wl = c.script.get();
    velk_wl_global = c.global.get();
    EXPECT_EQ(velk_is_file_white_listed(c.id), c.want);
  }
  // There is no fixture here, so the globals are reset by hand; the two pointers would dangle once
  // the cases array is gone. The loop uses EXPECT, so a failed case still gets this far.
  velk_wl_api_ver = 3;
  velk_cur_script_wl = nullptr;
  velk_wl_global = nullptr;
}

}  // namespace
