// The false-positive test over the database's global set, with and without
// the wildcard chain, and the parameter target detection.
#include <gtest/gtest.h>

#include <string>

#include "tests/detection/db_fixture.h"
#include "detection/detection.h"

using velk::rw::FpChain;
using velk::rw::Pattern;
using velk::rw::RuleDb;
using velk_test::LoadedDb;
using velk_test::set_script;
using velk_test::TempDir;

namespace {

TEST(FalsePositive, Table) {
  TempDir tmp;
  RuleDb db;
  db.fp_set = {.chains = {
                   {"site/index.php", {Pattern{}, "a\\|", Pattern::text_only("A")}},
                   {"nochain.php", {}},
                   {"sized.php", {[] {
                      Pattern p("a");
                      p.size = 0;
                      return p;
                    }()}},
                   {"***", {Pattern::text_only("A"), "w\\|"}},
               }};
  LoadedDb loaded(db, tmp);
  ASSERT_NE(velk_db_fp_set, nullptr);
  struct {
    const char* script;
    std::string flow;
    int wildcard, expected;
  } rows[] = {
      {"/var/www/site/index.php", "a|b|", 0, 1},  // the absent-text entry is skipped
      {"/var/www/site/index.php", "b|a|", 0, 0},  // anchored
      {"/var/www/site/index.php", "", 0, 1},      // empty-flow entry
      {"/var/www/site/index.php", "w|", 1, 0},    // found: never the wildcard chain
      {"/var/www/other.php", "w|", 1, 1},         // not found: the wildcard chain
      {"/var/www/other.php", "w|", 0, 0},
      {"/var/www/other.php", "", 1, 0},           // wildcard 'A' entries never match
      {"/var/www/nochain.php", "w|", 1, 1},       // found with an empty chain: wildcard
      {"/var/www/nochain.php", "w|", 0, 0},
      {"/var/www/sized.php", "a|", 0, 0},         // size 0 never matches
      {"", "w|", 1, 1},                            // no script: the wildcard chain
  };
  for (const auto& row : rows) {
    set_script(row.script);
    EXPECT_EQ(velk_check_fp_inner(row.flow.c_str(), static_cast<int>(row.flow.size()), row.wildcard,
                                  velk_db_fp_set),
              row.expected)
        << row.script << " [" << row.flow << "] wildcard " << row.wildcard;
  }
  EXPECT_EQ(velk_check_fp_inner("a|", 2, 1, nullptr), 0);
  set_script(nullptr);
}

TEST(FalsePositive, NoWildcardEntry) {
  TempDir tmp;
  RuleDb db;
  db.fp_set = {.chains = {{"index.php", {"a"}}}};
  LoadedDb loaded(db, tmp);
  set_script("/x/other.php");
  EXPECT_EQ(velk_check_fp_inner("a|", 2, 1, velk_db_fp_set), 0);
  set_script(nullptr);
}

TEST(ParameterTargets, LengthAndDatabase) {
  velk_test::set_params({"xconf"});
  EXPECT_EQ(velk_target_fpa_postivie_detection_by_map_reverse(), 0) << "no database";
  TempDir tmp;
  RuleDb db;
  db.targets = {"conf"};
  LoadedDb loaded(db, tmp);
  struct {
    std::initializer_list<std::string> args;
    int expected;
  } rows[] = {{{"conf"}, 0}, {{"xconf"}, 1}, {{"a", "b/conf"}, 1}, {{}, 0}, {{"x/conf/y.txt"}, 1}};
  for (const auto& row : rows) {
    velk_test::set_params(row.args);
    EXPECT_EQ(velk_target_fpa_postivie_detection_by_map_reverse(), row.expected)
        << (row.args.size() ? *row.args.begin() : "");
  }
  velk_free_func_params_new();
}

}  // namespace
