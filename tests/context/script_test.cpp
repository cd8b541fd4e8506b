// Current script, internal configuration, checked environment reading, the
// exclude-list image and the switches.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "containers/containers.h"
#include "context/config.h"
#include "context/exclude.h"
#include "context/script.h"
#include "ruledb/ruledb.h"
#include "ruledb/whitelist.h"
#include "rulewriter/config_writer.h"
#include "rulewriter/whitelist_writer.h"
#include "tests/support/temp_dir.h"
#include "util/opts.h"

namespace {

// ---- Script name ---------------------------------------------------------------

TEST(ScriptName, Normalisation) {
  // The name is cut at the first ':'. The digits, parentheses and spaces left at its end are then
  // dropped, but only if that run begins with '(' and something stands before it. So "a.php(12) "
  // becomes "a.php", while "a.php (3) " stays because its run opens with a space. Without a ':'
  // nothing changes.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/var/www/a.php(12) : eval()'d code", "/var/www/a.php"},
      {"/var/www/a.php(12) : evaluated code", "/var/www/a.php"},
      {"/var/www/x 1:y", "/var/www/x 1"},      // the tail does not start with '('
      {"/var/www/a.php", "/var/www/a.php"},    // no ':' at all
      {"/var/www/a.php(3)", "/var/www/a.php(3)"},
      {"/var/www/a.php (3) :x", "/var/www/a.php (3) "},  // the tail opens with a space
      {"/v/b.php((1)):", "/v/b.php"},
      {"/v/b.php:", "/v/b.php"},
      {":abc", ""},
      {"(12) :x", "(12) "},  // nothing but tail characters
      {"5:x", "5"},
      {"a(:b", "a"},
      {"", ""},
      {"c:\\x(1) : y", "c"},  // the first ':' counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[64];
    // The function shortens the name in place, so each literal is first copied into a writable
    // buffer. The longest input has 35 characters and fits the 64 bytes.
    std::strcpy(buf, c.in);
    velk_extract_correct_php_script_name(buf);
    EXPECT_STREQ(buf, c.out);
  }
}

// The current script is global state, and its whitelist entry is a pointer taken from a map, not a
// copy. It is therefore reset before each test, and again afterwards before the map and the
// entries it may point to go away.
class CurrentScript : public ::testing::Test {
 protected:
  void SetUp() override { velk_set_cur_php_fname(nullptr, nullptr, 0); }
  void TearDown() override {
    velk_set_cur_php_fname(nullptr, nullptr, 0);
    velk::map_clear(map_);
  }
  void put(const char* name, const unsigned char* entry) {
    ASSERT_EQ(velk::map_put(map_, name, const_cast<void*>(static_cast<const void*>(entry))), 0);
  }

  velk_map_ptr map_{};
  // The tests tell the two entries apart by address alone; their bytes are never compared.
  const unsigned char entry_a_[4] = {1, 2, 3, 4};
  const unsigned char entry_b_[4] = {5, 6, 7, 8};
};

TEST_F(CurrentScript, SetNormalisesAndChoosesTheEntry) {
  put("/var/www/a.php", entry_a_);
  const char* name = "/var/www/a.php(12) : evaluated code";
  // Only the normalised name is a key in the map, so finding entry_a_ shows that the lookup comes
  // after the "(12) : evaluated code" part is removed. The raw field keeps the host's own pointer,
  // with the text as it was given.
  velk_set_cur_php_fname(name, &map_, 0);
  EXPECT_STREQ(velk_get_cur_php_fname(), "/var/www/a.php");
  EXPECT_EQ(velk_cur_php_fname_len, 14u);
  EXPECT_EQ(velk_cur_php_fname_raw, name);
  EXPECT_EQ(velk_cur_script_wl, entry_a_);

  velk_set_cur_php_fname("/var/www/other.php", &map_, 0);
  // A failed lookup must clear the entry. If the previous one stayed, this script would run under
  // the whitelist of another.
  EXPECT_EQ(velk_cur_script_wl, nullptr) << "a name without an entry";
  EXPECT_EQ(velk_cur_php_fname_len, 18u);
}

TEST_F(CurrentScript, SameNameForceAndPlaceholders) {
  put("/a.php", entry_a_);
  velk_map_ptr other{};
  ASSERT_EQ(velk::map_put(other, "/a.php", const_cast<void*>(static_cast<const void*>(entry_b_))), 0);

  // Two strings with equal text but different addresses: the raw pointer then shows which of the
  // two calls took effect.
  const std::string first = "/a.php", second = "/a.php";
  velk_set_cur_php_fname(first.c_str(), &map_, 0);
  ASSERT_EQ(velk_cur_script_wl, entry_a_);

  // The other map would give entry_b_, so keeping entry_a_ proves that an unchanged name skips the
  // lookup altogether. A host that swaps its map must pass force 1 to have the entry chosen again.
  velk_set_cur_php_fname(second.c_str(), &other, 0);
  EXPECT_EQ(velk_cur_php_fname_raw, first.c_str()) << "the same name with force 0 changes nothing";
  EXPECT_EQ(velk_cur_script_wl, entry_a_);

  velk_set_cur_php_fname(second.c_str(), &other, 1);
  EXPECT_EQ(velk_cur_php_fname_raw, second.c_str());
  EXPECT_EQ(velk_cur_script_wl, entry_b_);

  // The placeholder stands for no script at all. With force 0 it is ignored and the last real
  // script stays current; with force 1 it clears the name, the length, the raw pointer and the
  // entry.
  velk_set_cur_php_fname("[no active file]", &map_, 0);
  EXPECT_STREQ(velk_get_cur_php_fname(), "/a.php");
  EXPECT_EQ(velk_cur_script_wl, entry_b_);

  velk_set_cur_php_fname("[no active file]", &map_, 1);
  EXPECT_STREQ(velk_get_cur_php_fname(), "");
  EXPECT_EQ(velk_cur_php_fname_len, 0u);
  EXPECT_EQ(velk_cur_php_fname_raw, nullptr);
  EXPECT_EQ(velk_cur_script_wl, nullptr);
  velk::map_clear(other);
}

TEST_F(CurrentScript, FreeClearsTheNameButNotTheEntry) {
  put("/a.php", entry_a_);
  velk_set_cur_php_fname("/a.php", &map_, 0);
  velk_free_cur_php_fname();
  EXPECT_STREQ(velk_get_cur_php_fname(), "");
  EXPECT_EQ(velk_cur_php_fname_len, 0u);
  EXPECT_EQ(velk_cur_php_fname_raw, nullptr);
  EXPECT_EQ(velk_cur_script_wl, entry_a_);

  // The same name again is set anew: no name is set any more.
  velk::map_clear(map_);
  // With no current name left there is nothing to compare equal, so even force 0 looks the name up
  // again. The map is empty by now, and the entry left over from before becomes null.
  velk_set_cur_php_fname("/a.php", &map_, 0);
  EXPECT_EQ(velk_cur_script_wl, nullptr);
}

TEST_F(CurrentScript, LongNamesAreCut) {
  const std::string longer(5000, 'p');
  velk_set_cur_php_fname(longer.c_str(), &map_, 0);
  // The limit is 4095 characters plus the terminator. The cut is made before the name is
  // normalised.
  EXPECT_EQ(velk_cur_php_fname_len, 4095u);
  EXPECT_EQ(std::string(velk_get_cur_php_fname()), longer.substr(0, 4095));

  // The colon past the cut is not seen.
  const std::string tail = std::string(4095, 'q') + "(1) : eval";
  velk_set_cur_php_fname(tail.c_str(), &map_, 0);
  EXPECT_EQ(velk_cur_php_fname_len, 4095u);

  // The host handing back the engine's own buffer.
  velk_set_cur_php_fname(velk_get_cur_php_fname(), &map_, 1);
  // Source and destination are the same memory here, so the set must not clear its buffer before
  // reading the name. Force 1 is needed to get that far, since the name equals the current one.
  EXPECT_EQ(velk_cur_php_fname_len, 4095u);
}

TEST_F(CurrentScript, WithoutAMapAndWithoutADatabaseThereIsNoEntry) {
  // A leftover entry is planted first, so the null below must come from the call and not from the
  // fixture's reset.
  velk_cur_script_wl = entry_a_;
  velk_set_cur_php_fname("/a.php", nullptr, 1);
  EXPECT_EQ(velk_cur_script_wl, nullptr);
  EXPECT_STREQ(velk_get_cur_php_fname(), "/a.php");
}

TEST_F(CurrentScript, WithoutAMapTheLoadedDatabaseWhitelistIsUsed) {
  velk_ruledb_install_static_root();
  velk_global_data* root = velk_get_global_data();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(velk::map_put(root->whitelist, "/a.php", const_cast<void*>(static_cast<const void*>(entry_b_))), 0);
  // With no map given, the lookup turns to the whitelist of the installed root. The later call
  // with map_ passes force 1 because the name has not changed.
  velk_set_cur_php_fname("/a.php", nullptr, 0);
  EXPECT_EQ(velk_cur_script_wl, entry_b_);
  put("/a.php", entry_a_);
  velk_set_cur_php_fname("/a.php", &map_, 1);
  EXPECT_EQ(velk_cur_script_wl, entry_a_) << "a given map comes first";
  velk::map_clear(root->whitelist);
  velk_ruledb_clear_root();
}

// ---- Files in a temporary options directory ---------------------------------------------

class ContextFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    velk_free_exclude_list();
    // The loader takes a file only when its time is later than the remembered one, so that time
    // must go back to 0. Otherwise a test ending at 1700000001 seconds would make a later one that
    // stamps its file with 1000 seconds load nothing.
    velk_exclude_list_mtime = 0;
  }
  void TearDown() override {
    velk_free_internal_config();
    velk_free_exclude_list();
    velk_exclude_list_mtime = 0;
  }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  // Sets a file's modification time to sec seconds and nsec nanoseconds.
  static void set_mtime(const std::string& p, time_t sec, long nsec) {
    // The first element is the access time and the second the modification time. Only the second
    // matters to the loader, and both get the same value.
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  const velk_test::OptsDir opts_{"velk-script"};
  const std::string dir_ = opts_.path();
};

// ---- Internal configuration ---------------------------------------------------------

TEST_F(ContextFiles, ConfigLines) {
  const std::string cfg = path("internal.conf");
  // Lines are split at the first '=', and both sides are trimmed, including a trailing carriage
  // return. A line ends at a NUL byte, so the last one counts as empty. The strings with NULs need
  // their explicit length of 9 to reach the file whole.
  velk::rw::write_config_file(cfg, {
                                       "  key  =  some value  ",
                                       "key=other",
                                       "no equals sign",
                                       "",
                                       "#comment=kept",
                                       "=empty key",
                                       "\tspaced\r",
                                       "a=b=c",
                                       "empty=",
                                       "crlf = v\r",
                                       std::string("nul=ab\0cd", 9),
                                       std::string("\0hidden=x", 9),
                                   });
  velk_read_internal_config(cfg.c_str());
  const struct {
    const char* key;
    const char* want;
  } cases[] = {
      {"key", "other"},       {"#comment", "kept"}, {"", "empty key"}, {"a", "b=c"},
      {"empty", ""},          {"crlf", "v"},        {"nul", "ab"},     {"hidden", nullptr},
      {"no equals sign", nullptr}, {"spaced", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const char* got = velk_get_config_key(c.key);
    if (c.want == nullptr)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_STREQ(got, c.want);
  }
  // Twelve lines leave seven entries: the second "key" replaces the first, and four lines have no
  // '=' before their end. '#' does not start a comment, and an empty key or an empty value is a
  // valid entry.
  EXPECT_EQ(velk_internal_config.node_count, 7u);
  EXPECT_EQ(velk_get_config_key(nullptr), nullptr);
}

TEST_F(ContextFiles, ConfigLongLinesAreReadInPieces) {
  // A line of 29999 + 10 characters is two pieces: the first holds the key
  // and the start of the value, the second ("tail=value") is a line of its own.
  const std::string value(29999 - 4, 'v');
  const std::string cfg = path("long.conf");
  // A piece holds up to 29999 characters. "big=" and its 29995 v's fill the first exactly, so
  // "tail=value" starts the second. Of the 70000 x's, two pieces take 59998 and store nothing for
  // want of a '='; the third holds the remaining 10002 and "=z".
  velk::rw::write_config_file(cfg, {"big=" + value + "tail=value", "after=1", std::string(70000, 'x') + "=z"});
  velk_read_internal_config(cfg.c_str());
  ASSERT_NE(velk_get_config_key("big"), nullptr);
  EXPECT_EQ(std::string(velk_get_config_key("big")), value);
  EXPECT_STREQ(velk_get_config_key("tail"), "value");
  EXPECT_STREQ(velk_get_config_key("after"), "1");
  // The 70000-character line: its third piece holds "xxx...=z".
  EXPECT_STREQ(velk_get_config_key(std::string(70000 - 2 * 29999, 'x').c_str()), "z");
}

TEST_F(ContextFiles, ConfigReadReplacesAndMissingFileEmpties) {
  const std::string a = path("a.conf"), b = path("b.conf");
  velk::rw::write_config_file(a, {"one=1", "two=2"});
  velk::rw::write_config_file(b, {"two=22"});
  velk_read_internal_config(a.c_str());
  EXPECT_STREQ(velk_get_config_key("one"), "1");
  velk_read_internal_config(b.c_str());
  EXPECT_EQ(velk_get_config_key("one"), nullptr);
  EXPECT_STREQ(velk_get_config_key("two"), "22");
  // A file that cannot be read leaves an empty configuration, not the previous one, so settings
  // from an older file never stay in force unnoticed.
  velk_read_internal_config(path("missing.conf").c_str());
  EXPECT_EQ(velk_get_config_key("two"), nullptr);
  EXPECT_EQ(velk_internal_config.node_count, 0u);
  // Releasing an already empty configuration has to be harmless, twice over, and lookups after it
  // must still answer null.
  velk_free_internal_config();
  velk_free_internal_config();
  EXPECT_EQ(velk_get_config_key("two"), nullptr);
}

// ---- Checked environment reading ---------------------------------------------------------

TEST(CheckedGetenv, Table) {
  ASSERT_EQ(setenv("VELK_T_OK", "abc-1_X", 1), 0);
  ASSERT_EQ(setenv("VELK_T_SPACE", "a b", 1), 0);
  ASSERT_EQ(setenv("VELK_T_SLASH", "a/b", 1), 0);
  ASSERT_EQ(setenv("VELK_T_DOT", "a.b", 1), 0);
  ASSERT_EQ(setenv("VELK_T_EMPTY", "", 1), 0);
  ASSERT_EQ(setenv("VELK_T_HIGH", "a\xc3\xa9", 1), 0);
  unsetenv("VELK_T_UNSET");
  // Letters, digits, '-' and '_' pass; a value with any other tested character, an empty one or an
  // unset one gives way to the default. A null or empty default then yields null, and so does a
  // null or empty name, whatever the default.
  const struct {
    const char* name;
    const char* def;
    const char* want;
  } cases[] = {
      {"VELK_T_OK", "dflt", "abc-1_X"},
      {"VELK_T_SPACE", "dflt", "dflt"},
      {"VELK_T_SLASH", "dflt", "dflt"},
      {"VELK_T_DOT", nullptr, nullptr},
      {"VELK_T_DOT", "", nullptr},
      {"VELK_T_EMPTY", "dflt", "dflt"},
      {"VELK_T_HIGH", "dflt", "dflt"},
      {"VELK_T_UNSET", "dflt", "dflt"},
      {"VELK_T_UNSET", nullptr, nullptr},
      {"", "dflt", nullptr},
      {nullptr, "dflt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    char* got = velk_getenv(c.name, c.def);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.want);
      // The default is duplicated as well, so the caller can free the result without knowing where
      // it came from. The free below also covers the null cases, where it does nothing.
      EXPECT_NE(got, c.def) << "a new copy";
    }
    std::free(got);
  }
  for (const char* n : {"VELK_T_OK", "VELK_T_SPACE", "VELK_T_SLASH", "VELK_T_DOT", "VELK_T_EMPTY", "VELK_T_HIGH"})
    unsetenv(n);
}

// ---- Exclude list --------------------------------------------------------------------------

TEST_F(ContextFiles, ExcludeListIsTakenWhenItsTimeMovesForward) {
  const std::string file = path(velk_exclude_list_file);
  const std::string first = velk::rw::compiled_pattern_bytes("^/tmp/upload/");
  const std::string second = velk::rw::compiled_pattern_bytes("^/var/(cache|tmp)/[a-z]+\\.php$");
  // The tests below recognise the loaded pattern by its size, which works only if the two sizes
  // differ.
  ASSERT_NE(first.size(), second.size());

  velk::rw::write_bytes_file(file, first);
  set_mtime(file, 1700000000, 500);
  velk_load_exclude_list(nullptr);
  ASSERT_NE(velk_exclude_list, nullptr);
  EXPECT_EQ(velk_exclude_list_size, first.size());
  // The time is kept in nanoseconds as one 64-bit number, here 1700000000000000500. The LL suffix
  // keeps the product from overflowing a 32-bit type.
  EXPECT_EQ(velk_exclude_list_mtime, 1700000000LL * 1000000000 + 500);
  int ov[30];
  // 13 is the length of the subject, and a positive result means a match. Running the pattern
  // shows that the loaded image is usable and not merely present.
  EXPECT_GT(pcre_exec(velk_exclude_list, nullptr, "/tmp/upload/x", 13, 0, 0, ov, 30), 0);

  // Another content with the same time is not taken again.
  velk::rw::write_bytes_file(file, second);
  set_mtime(file, 1700000000, 500);
  const pcre* before = velk_exclude_list;
  velk_load_exclude_list("ignored");
  EXPECT_EQ(velk_exclude_list, before);
  EXPECT_EQ(velk_exclude_list_size, first.size());

  // One nanosecond later it is.
  set_mtime(file, 1700000000, 501);
  velk_load_exclude_list(nullptr);
  ASSERT_NE(velk_exclude_list, nullptr);
  EXPECT_EQ(velk_exclude_list_size, second.size());
  EXPECT_GT(pcre_exec(velk_exclude_list, nullptr, "/var/tmp/a.php", 14, 0, 0, ov, 30), 0);

  // Releasing keeps the time: the unchanged file is not taken again.
  velk_free_exclude_list();
  EXPECT_EQ(velk_exclude_list, nullptr);
  velk_load_exclude_list(nullptr);
  EXPECT_EQ(velk_exclude_list, nullptr);
  set_mtime(file, 1700000001, 0);
  velk_load_exclude_list(nullptr);
  EXPECT_NE(velk_exclude_list, nullptr);
}

TEST_F(ContextFiles, ExcludeListMissingEmptyAndBadFiles) {
  const std::string file = path(velk_exclude_list_file);
  const std::string good = velk::rw::compiled_pattern_bytes("^/tmp/");
  velk::rw::write_bytes_file(file, good);
  set_mtime(file, 1000, 0);
  velk_load_exclude_list(nullptr);
  ASSERT_NE(velk_exclude_list, nullptr);

  // Missing or empty: the image stays.
  std::filesystem::remove(file);
  velk_load_exclude_list(nullptr);
  EXPECT_NE(velk_exclude_list, nullptr);
  velk::rw::write_bytes_file(file, "");
  // The time moves from 1000 to 2000, so the empty file does count as newer; it is its size of 0
  // that keeps the old image in place.
  set_mtime(file, 2000, 0);
  velk_load_exclude_list(nullptr);
  EXPECT_NE(velk_exclude_list, nullptr);

  // Files that are no compiled pattern, or are cut short of the size the
  // pattern records, leave no image; the time is taken all the same.
  std::string swapped = good;
  // The two swaps reverse the first four bytes, as if the pattern had been compiled on a machine
  // of the other byte order.
  std::swap(swapped[0], swapped[3]);
  std::swap(swapped[1], swapped[2]);
  const struct {
    const char* what;
    std::string bytes;
  } bad[] = {
      {"short", "PCRE"},
      {"text", std::string(200, 'a')},
      {"cut", good.substr(0, good.size() - 1)},
      {"other byte order", swapped},
  };
  // Starting at 3000 and counting up before each use gives 3001 to 3004, each later than every
  // time used before. A bad file is therefore really read and not skipped as old.
  time_t t = 3000;
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    velk::rw::write_bytes_file(file, c.bytes);
    set_mtime(file, ++t, 0);
    velk_load_exclude_list(nullptr);
    EXPECT_EQ(velk_exclude_list, nullptr);
    EXPECT_EQ(velk_exclude_list_mtime, static_cast<int64_t>(t) * 1000000000);
    // Fixing the content without touching the time is not noticed.
    velk::rw::write_bytes_file(file, good);
    set_mtime(file, t, 0);
    velk_load_exclude_list(nullptr);
    EXPECT_EQ(velk_exclude_list, nullptr);
  }
}

// ---- Switches and the database path ---------------------------------------------------------

TEST(Switches, TestEnvironmentExcludeOptionAndDatabasePath) {
  EXPECT_EQ(velk_is_test_env_enabled(), 0);
  velk_check_test_enabled();
  EXPECT_EQ(velk_is_test_env_enabled(), 0);

  EXPECT_EQ(velk_exclude_list_opt, 1);
  velk_set_exclude_list_opt(0);
  EXPECT_EQ(velk_exclude_list_opt, 0);
  // The switch is global and on by default, so it is put back for the tests that follow.
  velk_set_exclude_list_opt(1);

  EXPECT_EQ(velk_get_current_db_path(), velk_current_db_path);
  // The getter hands out the global buffer itself, not a copy, so the old path has to be saved in
  // a string of its own before the buffer is overwritten.
  const std::string saved = velk_current_db_path;
  std::strcpy(velk_current_db_path, "/x/.rules");
  EXPECT_STREQ(velk_get_current_db_path(), "/x/.rules");
  std::strcpy(velk_current_db_path, saved.c_str());
}

}  // namespace
