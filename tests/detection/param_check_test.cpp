// The parameter check against the parameter patterns and the domain
// dictionary of a restored database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/detection/db_fixture.h"
#include "detection/detection.h"
#include "include/velk/log.h"

using velk::rw::Pattern;
using velk::rw::RuleDb;
using velk_test::LoadedDb;
using velk_test::TempDir;

namespace {

// Overwrites the size the constructor set, so an entry can have a usable source text and still
// carry a recorded size of 0.
Pattern sized(const char* source, int32_t size) {
  Pattern p(source);
  p.size = size;
  return p;
}

// The entries serve particular rows: "z" is short enough to show the minimum slot length, "rce"
// carries mode 1, and "a.bc" has four characters, so the slot "a.bc" is skipped while "a.bc/" is
// long enough and yields the listed name.
RuleDb param_db() {
  RuleDb db;
  db.param_patterns = {{.pattern = "evil"}, {.pattern = sized("good", 0)}, {.pattern = "z"},
                       {.pattern = "rce", .mode = 1}};
  db.domains = {"bad.example", "a.bc"};
  return db;
}

// In the flags, 4 turns on the pattern test, 2 the domain test and 6 both. A hit shows as the
// letter changing from 'a' to 'A'.
TEST(ParamCheck, Table) {
  TempDir tmp;
  LoadedDb loaded(param_db(), tmp);
  struct {
    const char* what;
    int flags;
    std::vector<std::string> args;
    char letter;  // after the check, starting from 'a'
    int rce;      // RCE-logger mode afterwards
  } rows[] = {
      {"flags 0", 0, {"evil"}, 'a', 0},
      {"pattern", 4, {"evil"}, 'A', 0},
      {"pattern on a later slot", 4, {"x", "evilness"}, 'A', 0},
      {"patterns are anchored", 4, {"xevil"}, 'a', 0},
      {"slots shorter than 2 are skipped", 4, {"z"}, 'a', 0},
      {"two characters are tested", 4, {"zz"}, 'A', 0},
      {"size 0 is no pattern", 4, {"good"}, 'a', 0},
      {"mode 1 raises the RCE-logger mode", 4, {"rce"}, 'A', 1},
      {"domain bit alone ignores patterns", 2, {"evil"}, 'a', 0},
      {"domain of a URL", 2, {"http://bad.example/x"}, 'A', 0},
      {"domain after www.", 2, {"https://www.bad.example:443/"}, 'A', 0},
      {"domain not listed", 2, {"http://good.example/"}, 'a', 0},
      {"slots shorter than 5 are skipped", 2, {"a.bc"}, 'a', 0},
      {"five characters are looked up", 2, {"a.bc/"}, 'A', 0},
      {"pattern bit alone ignores domains", 4, {"bad.example"}, 'a', 0},
      {"both: the pattern marks, no domain test", 6, {"rce", "bad.example"}, 'A', 1},
      {"both: the domain when no pattern hit", 6, {"x", "bad.example"}, 'A', 0},
      {"no parameters", 6, {}, 'a', 0},
  };
  for (const auto& row : rows) {
    // The RCE-logger mode outlives a check, so without this reset the "rce" row would leave 1
    // behind for the rows after it.
    velk_reset_logger_rce();
    velk_test::set_params({});
    for (const std::string& a : row.args) velk_add_func_param_new(a.c_str(), a.size());
    char letter = 'a';
    velk_param_check(&letter, nullptr, row.flags);
    EXPECT_EQ(letter, row.letter) << row.what;
    EXPECT_EQ(velk_is_rce_logger_log_mode(), row.rce) << row.what;
  }
  velk_reset_logger_rce();

  // Only slots below the count are tested, even when older slots hold text.
  velk_test::set_params({"x", "evil"});
  // Slot 1 held "evil" a moment ago. With only "x" added the count is 1, so a check reading beyond
  // it would turn 'b' into 'B'.
  velk_free_func_params_new();
  velk_add_func_param_new("x", 1);
  char letter = 'b';
  velk_param_check(&letter, nullptr, 6);
  EXPECT_EQ(letter, 'b');

  // A non-letter stays as it is.
  velk_test::set_params({"evil"});
  letter = '#';
  velk_param_check(&letter, nullptr, 4);
  EXPECT_EQ(letter, '#');
  // A null letter pointer with a matching argument only has to return; there is no value to
  // compare.
  velk_param_check(nullptr, nullptr, 4);
  velk_free_func_params_new();
}

// No database is installed here, although both arguments would hit under flags 6 with the one from
// param_db().
TEST(ParamCheck, NothingLoaded) {
  velk_test::set_params({"evil", "http://bad.example/"});
  char letter = 'a';
  velk_param_check(&letter, nullptr, 6);
  EXPECT_EQ(letter, 'a');
  velk_free_func_params_new();
}

TEST(ParamCheck, LongArguments) {
  // The slot text keeps 1024 characters, but the patterns see the whole
  // argument; a long host is cut at 255 characters for the lookup.
  TempDir tmp;
  RuleDb db;
  // Every host in the loop is cut to 255 'h' characters, which is exactly this entry, so the
  // lookup succeeds for each length.
  db.domains = {std::string(255, 'h')};
  // The final 'b' lies thousands of characters in, and "$" ties the match to the end, so text cut
  // at 1024 could not match.
  db.param_patterns = {{.pattern = "a+b$"}};
  LoadedDb loaded(db, tmp);
  for (size_t len : {4095u, 4096u, 10000u}) {
    velk_test::set_params({"http://" + std::string(len, 'h') + "/"});
    char letter = 'a';
    velk_param_check(&letter, nullptr, 2);
    EXPECT_EQ(letter, 'A') << len;
    velk_test::set_params({std::string(len, 'a') + "b"});
    letter = 'a';
    velk_param_check(&letter, nullptr, 4);
    EXPECT_EQ(letter, 'A') << "the end of a " << len << "-byte argument is seen";
    // Same length with another last character: the pattern must fail, which shows that the hit
    // above came from the real end.
    velk_test::set_params({std::string(len, 'a') + "c"});
    letter = 'a';
    velk_param_check(&letter, nullptr, 4);
    EXPECT_EQ(letter, 'a') << len;
  }
  velk_free_func_params_new();
}

}  // namespace
