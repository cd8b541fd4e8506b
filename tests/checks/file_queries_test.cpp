// The host's small queries: empty files, included files marked dangerous,
// global false positives, the dictionary and group listings, the database
// signature and the code-word builder.
#include <unistd.h>

#include <algorithm>
#include <set>

#include "tests/checks/support.h"

namespace checks_test {
namespace {

using velk::rw::Function;
using velk::rw::Group;
using velk::rw::RuleDb;

// ---- velk_check_null_file_size -----------------------------------------------

TEST(NullFileSize, MissingEmptyAndNonEmptyFiles) {
  TempDir d;
  d.write("empty.txt", "");
  d.write("ten.txt", "0123456789");
  struct Row {
    const char* what;
    // Optional, so that a null pointer and an empty name can be told apart as separate cases.
    std::optional<std::string> name;
    int32_t expected;
  };
  // The query answers 1 for a name that leads to no file as well as for a file of 0 bytes, so 1
  // does not prove that the file exists. The 5000-character name exceeds the usual Linux path
  // limit of 4096 and must end as "not found".
  const Row rows[] = {
      {"null", std::nullopt, 1},
      {"empty name", std::string(), 1},
      {"missing file", d / "missing.txt", 1},
      {"file of 0 bytes", d / "empty.txt", 1},
      {"file of 10 bytes", d / "ten.txt", 0},
      {"name longer than a path buffer", std::string(5000, 'a'), 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(velk_check_null_file_size(row.name ? row.name->c_str() : nullptr), row.expected)
        << row.what;
  }
}

// The same relative name exists in both directories with opposite contents: ten bytes beside the
// script, none in the working directory. The result therefore shows which directory was used, 0
// for the script's and 1 for the working directory.
TEST(NullFileSize, RelativeNameIsLookedUpBesideTheCurrentScript) {
  TempDir script_dir, work_dir;
  script_dir.write("inc/data.txt", "0123456789");
  work_dir.write("inc/data.txt", "");  // what the working directory would give
  // Exists in the working directory alone, so a 0 for this name can come only from the fall-back
  // to the name as given.
  work_dir.write("only-here.txt", "0123456789");
  const std::string script = script_dir / "index.php";

  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end. The checks in between are EXPECTs, which do not leave the test on failure, so the restore
  // is still reached.
  const std::string saved_cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(work_dir.path().c_str()), 0);
  set_script(script.c_str());
  EXPECT_EQ(velk_check_null_file_size("inc/data.txt"), 0);
  // The dot segments must lead to the same file beside the script; taken from the working
  // directory, this name would reach the empty copy and give 1.
  EXPECT_EQ(velk_check_null_file_size("./inc/../inc/data.txt"), 0);
  // Missing beside the script: the name is examined as given.
  EXPECT_EQ(velk_check_null_file_size("only-here.txt"), 0);
  // Dropping the script turns the answer for "inc/data.txt" from 0 to 1, since the empty copy is
  // now the one examined.
  velk_free_cur_php_fname();
  // No script: a relative name is relative to the working directory.
  EXPECT_EQ(velk_check_null_file_size("inc/data.txt"), 1);
  ASSERT_EQ(chdir(saved_cwd.c_str()), 0);
}

// ---- velk_precheck_params_for_inclusion_rinit --------------------------------

// The danger-mark directory configured while it lives, with marks for the
// files given (a mark is named by the SHA-256 of the file's absolute path).
class MarkDir {
 public:
  // Each path is hashed exactly as given, with no resolving, so callers must pass the absolute,
  // already normalised form that the query will arrive at.
  explicit MarkDir(std::initializer_list<std::string> marked) {
    for (const std::string& path : marked) {
      // A SHA-256 is 32 bytes, hence 64 hex digits, plus one byte for the terminating NUL.
      char hex[65] = {};
      velk_make_sha256_ex(path.data(), path.size(), hex);
      dir_.write(hex, "");
    }
    velk_set_malware_directory_config(dir_.path().c_str());
  }
  // The destructor body runs before dir_ is destroyed, so the setting is cleared while the
  // directory it names still exists. It also restores the unconfigured state that the first check
  // of the precheck test relies on.
  ~MarkDir() { velk_set_malware_directory_config(nullptr); }

 private:
  TempDir dir_;
};

TEST(InclusionPrecheck, MarkedFilesOutsideIndexPhp) {
  const std::string marked = "/srv/site/upload/shell.php";
  const std::string marked_index = "/srv/site/index.php";
  const std::string marked_index_inside = "/srv/site/old-index.php.bak";
  EXPECT_EQ(velk_precheck_params_for_inclusion_rinit(marked.c_str()), 0) << "no directory configured";

  // All three paths get a mark, so a 0 for the two index paths must come from the "index.php"
  // exclusion and not from a missing mark.
  MarkDir marks({marked, marked_index, marked_index_inside});
  struct Row {
    const char* path;
    int32_t expected;
  };
  const Row rows[] = {
      {marked.c_str(), 1},
      {"/srv/site/upload/../upload/shell.php", 1},  // the same file, resolved textually
      {"/srv/site/upload/clean.php", 0},
      {marked_index.c_str(), 0},                    // "index.php" is never reported
      {marked_index_inside.c_str(), 0},             // anywhere in the path
      {nullptr, 0},
  };
  for (const Row& row : rows)
    EXPECT_EQ(velk_precheck_params_for_inclusion_rinit(row.path), row.expected)
        << (row.path ? row.path : "null");
}

// ---- velk_check_fp -------------------------------------------------------------

TEST(CheckFp, GlobalFalsePositiveSet) {
  // Must stay ahead of the Installed object below, which loads the rules.
  EXPECT_EQ(velk_check_fp("e|", 2, 1), 0) << "nothing loaded";

  RuleDb db;
  // One chain belongs to a named script and the other is the wildcard. Their patterns match
  // different flows, so a result reveals which chain was consulted.
  db.fp_set.chains = {{"/var/www/app/a.php", {"^e\\|"}}, {"***", {"^x\\|"}}};
  Installed installed(db);
  ASSERT_EQ(installed.load_result(), 0);

  set_script("/var/www/app/a.php");
  EXPECT_NE(velk_check_fp("e|s|", 4, 0), 0);
  // The pattern is anchored with ^, so "e|" in second place does not count.
  EXPECT_EQ(velk_check_fp("s|e|", 4, 0), 0);
  // The wildcard chain would match "x|" and the last argument 1 permits its use, yet a script with
  // a chain of its own does not fall back to it.
  EXPECT_EQ(velk_check_fp("x|", 2, 1), 0) << "the script's own chain decides";

  set_script("/var/www/app/other.php");
  EXPECT_EQ(velk_check_fp("x|", 2, 0), 0) << "no own chain, no wildcard";
  EXPECT_NE(velk_check_fp("x|", 2, 1), 0) << "the \"***\" chain";
  EXPECT_EQ(velk_check_fp("e|", 2, 1), 0);
}

// ---- listings --------------------------------------------------------------------

std::string printed(void (*print)()) {
  // GoogleTest allows one capture of standard output at a time, so print must not start another.
  testing::internal::CaptureStdout();
  print();
  return testing::internal::GetCapturedStdout();
}

// The first character of a function's code is its letter: "s04" puts system under s. The entries
// cover the odd cases: s is shared by two functions, m has no text in letters, p has no function,
// and the text of e is itself a function name. Among the groups, always takes the values 0, 1 and
// 2.
RuleDb listing_db() {
  RuleDb db;
  db.functions = {{"system", "s04"}, {"exec", "s00"}, {"eval", "e00"}, {"mail", "m10"}};
  db.letters = {{"s", "shell functions"}, {"e", "eval"}, {"p", "passthru"}};
  db.groups = {{.id = 1, .name = "main", .always = 1},
               {.id = 7, .name = "uploads", .always = 0},
               {.id = 3, .name = "includes", .always = 2},
               {.id = 0, .name = "spare", .always = 0}};
  return db;
}

// The keys of a map of the loaded root in its iteration order (the order
// the listings follow).
std::vector<std::string> keys_of(const velk_map_ptr& m) {
  // The tests build their expected text from this order instead of assuming one, so they hold
  // however the map arranges its keys.
  std::vector<std::string> keys;
  map_iter it = map_iter_();
  while (const char* k = map_next_(&m.core, &it)) keys.push_back(k);
  return keys;
}

std::string lines_in_order(const std::vector<std::string>& order,
                           const std::map<std::string, std::string>& line_of) {
  // A key without an entry in line_of is skipped, which is how letter e drops out of the expected
  // letter lines.
  std::string out;
  for (const std::string& k : order)
    if (auto it = line_of.find(k); it != line_of.end()) out += it->second;
  return out;
}

TEST(Listings, NothingLoadedPrintsNothing) {
  EXPECT_EQ(printed(velk_print_func_dict_letter), "");
  EXPECT_EQ(printed(velk_print_func_dict), "");
  EXPECT_EQ(printed(velk_print_groups_dict), "");
}

TEST(Listings, FunctionDictionaryWithLetters) {
  Installed installed(listing_db());
  ASSERT_EQ(installed.load_result(), 0);
  const velk_global_data* root = velk_get_global_data();
  const std::vector<std::string> functions = keys_of(root->functions);
  const std::vector<std::string> letters = keys_of(root->letters);
  // The sizes are asserted first because the expected text follows the loaded keys: a function
  // lost in loading would vanish from both sides of the comparison unnoticed.
  ASSERT_EQ(functions.size(), 4u);
  ASSERT_EQ(letters.size(), 3u);

  // Every function under its letter, then the letters whose text is no
  // hooked function ("eval" is one, so letter e is not repeated).
  const std::string expected_letter =
      lines_in_order(functions, {{"system", "s\tsystem\n"},
                                 {"exec", "s\texec\n"},
                                 {"eval", "e\teval\n"},
                                 {"mail", "m\tmail\n"}}) +
      lines_in_order(letters, {{"s", "s\tshell functions\n"}, {"p", "p\tpassthru\n"}});
  EXPECT_EQ(printed(velk_print_func_dict_letter), expected_letter);

  // One line per distinct letter: the letter's text, or the first function
  // of that letter when the letters map has none (m).
  std::string expected_dict;
  // Holds the letters already printed. Whichever of system and exec comes first produces the s
  // line; for the second, insert reports a duplicate and the loop moves on.
  std::set<char> seen;
  const std::map<std::string, char> letter_of = {
      {"system", 's'}, {"exec", 's'}, {"eval", 'e'}, {"mail", 'm'}};
  // Letter m is left out on purpose so that the expected line falls back to the function name,
  // "m\tmail". Letter p is not needed, since no function carries it.
  const std::map<char, std::string> text_of = {{'s', "shell functions"}, {'e', "eval"}};
  for (const std::string& f : functions) {
    const char l = letter_of.at(f);
    if (!seen.insert(l).second) continue;
    expected_dict += std::string(1, l) + "\t" + (text_of.count(l) ? text_of.at(l) : f) + "\n";
  }
  const std::string got = printed(velk_print_func_dict);
  EXPECT_EQ(got, expected_dict);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 3) << "system and exec share letter s";
  EXPECT_NE(got.find("m\tmail\n"), std::string::npos);
  EXPECT_NE(got.find("s\tshell functions\n"), std::string::npos);
}

TEST(Listings, OnlyAlwaysGroupsInListOrder) {
  Installed installed(listing_db());
  ASSERT_EQ(installed.load_result(), 0);
  // Group 3 is listed with always = 2, so any nonzero value seen here counts, while groups 7 and 0
  // with always = 0 are left out.
  EXPECT_EQ(printed(velk_print_groups_dict), "1\tmain\n3\tincludes\n");
}

TEST(Listings, GroupIdPrintedAsSigned) {
  RuleDb db;
  // 0xFFFFFFFE is 2^32 - 2, which read as a signed 32-bit number is -2.
  db.groups = {{.id = 0xFFFFFFFEu, .name = "high", .always = 1}};
  Installed installed(db);
  ASSERT_EQ(installed.load_result(), 0);
  EXPECT_EQ(printed(velk_print_groups_dict), "-2\thigh\n");
}

// ---- velk_is_eval_in_func_list, velk_get_current_db_sig -------------------------

TEST(DictionaryQueries, EvalAndSignature) {
  // Without a dictionary the answer is 1, the same as for a dictionary that lists eval, so 1 does
  // not show that anything is loaded.
  EXPECT_EQ(velk_is_eval_in_func_list(), 1) << "no dictionary loaded";
  EXPECT_EQ(velk_get_current_db_sig(), 0) << "nothing loaded";
  {
    RuleDb db;
    db.functions = {{"eval", "e00"}};
    // -(2^40) needs more than 32 bits and its low 32 bits are all zero, so a signature cut to 32
    // bits would read 0, the value for nothing loaded.
    db.signature = -(int64_t{1} << 40);
    Installed installed(db);
    ASSERT_EQ(installed.load_result(), 0);
    EXPECT_EQ(velk_is_eval_in_func_list(), 1);
    EXPECT_EQ(velk_get_current_db_sig(), -(int64_t{1} << 40));
  }
  {
    RuleDb db;
    // "evaluate" starts with "eval" but is a different function; the expected 0 shows that whole
    // names are compared.
    db.functions = {{"system", "s04"}, {"evaluate", "v00"}};
    db.signature = 12345;
    Installed installed(db);
    ASSERT_EQ(installed.load_result(), 0);
    EXPECT_EQ(velk_is_eval_in_func_list(), 0);
    EXPECT_EQ(velk_get_current_db_sig(), 12345);
  }
  // The second Installed has gone out of scope, so both queries must be back at their unloaded
  // answers, not at the last database's 12345 and 0.
  EXPECT_EQ(velk_get_current_db_sig(), 0) << "after the unload";
  EXPECT_EQ(velk_is_eval_in_func_list(), 1);
}

// ---- velk_make_anyop_old ---------------------------------------------------------

TEST(AnyopOld, CodeWord) {
  struct Row {
    uint8_t a;
    uint32_t b;
    uint32_t expected;
  };
  // The expected word has the low 8 bits of b in bits 24 to 31, a in bits 16 to 23, and 1 at the
  // bottom. For b = 256 those low bits are 0, so only a = 255 and the 1 remain; for a = 0x80 and b
  // = 0xFFFFFFFF the parts are FF, 80 and 0001.
  const Row rows[] = {
      {2, 3, (3u << 24) + (2u << 16) + 1},
      {255, 256, (255u << 16) + 1},  // only the low 8 bits of b
      {0, 0, 1},
      {0x80, 0xFFFFFFFFu, 0xFF800001u},
  };
  // The cast to int makes a failure message show a as a number; a uint8_t would be streamed as a
  // character.
  for (const Row& r : rows) EXPECT_EQ(velk_make_anyop_old(r.a, r.b), r.expected) << int(r.a) << "," << r.b;
}

}  // namespace
}  // namespace checks_test
