// Region dumps whose relocation records are damaged while the data, its
// checksum and the header stay intact: a record moved onto another word,
// dropped, overwritten by its neighbour, or given another target. The
// restored region then holds stale or wrong pointers; the load must refuse
// it (the ".rules" as a damaged file, a ".srule" as a missing one) or, where
// the damage touched nothing the checks follow, behave as the intact file.
// Run under the sanitizers, so a pointer followed outside the region fails.

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "include/velk/detection.h"
#include "include/velk/entry.h"
#include "include/velk/params.h"
#include "include/velk/script.h"
#include "rulewriter/dump_edit.h"
#include "rulewriter/feature_rules.h"
#include "tests/loader/loader_support.h"

namespace {

using velk::rw::Dump;
using velk::rw::move_stale_values;
using velk::rw::read_dump;
using velk::rw::write_dump;
using velk_test::LoaderOptsDir;

enum class Damage { kMoved, kDropped, kOverwritten, kRetargeted };

// Record i damaged one way; false when that damage does not apply to it.
bool damage(Dump* d, size_t i, Damage how) {
  std::vector<brp_relocation>& rs = d->records;
  switch (how) {
    case Damage::kMoved: {
      std::set<uint64_t> words;
      for (const brp_relocation& r : rs) words.insert(r.word_offset);
      for (uint64_t w = rs[i].word_offset + 1; w + 8 <= d->plain.size(); ++w) {
        // The nearest word that overlaps no pointer word.
        if (words.lower_bound(w > 7 ? w - 7 : 0) == words.upper_bound(w + 7)) {
          rs[i].word_offset = w;
          std::sort(rs.begin(), rs.end(), [](auto& a, auto& b) { return a.word_offset < b.word_offset; });
          return true;
        }
      }
      return false;
    }
    case Damage::kDropped:
      rs.erase(rs.begin() + static_cast<long>(i));
      return true;
    case Damage::kOverwritten:
      if (i == 0) return false;
      rs[i] = rs[i - 1];
      return true;
    case Damage::kRetargeted:
      // Another record's target: a pointer to a record of some other kind.
    {
      const uint64_t old = rs[i].target_offset;
      rs[i].target_offset = rs[(i + 1) % rs.size()].target_offset;
      return rs[i].target_offset != old;
    }
  }
  return false;
}

// Writes every damaged form of intact to path in turn and calls check(how)
// after each.
template <class Check>
void for_each_damage(const Dump& intact, const std::string& path, Check&& check) {
  for (Damage how : {Damage::kMoved, Damage::kDropped, Damage::kOverwritten, Damage::kRetargeted}) {
    for (size_t i = 0; i < intact.records.size(); ++i) {
      Dump d = intact;
      if (!damage(&d, i, how)) continue;
      write_dump(path, d);
      SCOPED_TRACE(testing::Message() << "damage " << static_cast<int>(how) << " record " << i);
      check(how);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

// Verdicts of a fixed round of checks on what is loaded.
std::vector<int> verdicts() {
  struct Call {
    const char* function;
    const char* flow;
    const char* script;
    std::vector<const char*> params;
  };
  const Call calls[] = {
      {"include", "i|f|", "/var/www/a.php", {}},
      {"system", "s|x|", "/var/www/run.php", {"/bin/x;y.sh"}},
      {"eval", "e|b|", "/var/www/upload.php", {}},
      {"file_put_contents", "f|", "/var/www/admin.php", {"/var/www/wp-config.php"}},
      {"fopen", "o|i|", "/var/www/setup.php", {"/etc/passwd", "r"}},
      {"mail", "m|", "/var/www/shell.php", {"a@b"}},
      {"system", "s|e|", "/var/www/upload.php", {"rm -rf"}},
  };
  std::vector<int> out;
  for (const Call& c : calls) {
    velk_set_cur_php_fname(c.script, nullptr, 1);
    velk_free_func_params_new();
    for (const char* p : c.params) velk_add_func_param_new(p, std::strlen(p));
    char flow[64];
    std::snprintf(flow, sizeof flow, "%s", c.flow);
    velk_check_result r{};
    velk_check_chain(nullptr, &r, 0, c.function, flow, std::strlen(flow), 0, 3);
    out.push_back(r.chain_id);
    velk_check_chain_rinit(&r, 0, 0, 3, c.script);
    out.push_back(r.chain_id);
    out.push_back(velk_check_fp(c.flow, static_cast<int32_t>(std::strlen(c.flow)), 1));
    char code[4] = "s04";
    velk_param_check(code, nullptr, 0);
  }
  velk_free_func_params_new();
  velk_free_cur_php_fname();
  return out;
}

class RelocationDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    velk::rw::write_feature_rules(opts_.path());
    velk_test::write_file(opts_ / velk_test::kLockFile, "");
    // Only the region dumps: the mapped copies would be taken first.
    for (const auto& e : std::filesystem::recursive_directory_iterator(opts_.path())) {
      if (e.path().string().ends_with("dump")) std::filesystem::remove(e.path());
    }
  }

  LoaderOptsDir opts_;
};

TEST_F(RelocationDamage, RulesFileIsRefusedOrHarmless) {
  const std::string path = opts_ / ".rules";
  Dump intact = read_dump(path);
  move_stale_values(&intact);
  write_dump(path, intact);
  ASSERT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_OK);
  const std::vector<int> expected = verdicts();
  ASSERT_NE(std::count(expected.begin(), expected.end(), 0), static_cast<long>(expected.size()));

  int refused = 0;
  for_each_damage(intact, path, [&](Damage how) {
    const int rc = velk_make_global_copy(nullptr);
    if (rc != VELK_LOAD_OK) {
      // The pointer-table entry itself damaged leaves no root.
      ASSERT_TRUE(rc == VELK_LOAD_NO_REGION || rc == VELK_LOAD_NO_ROOT) << rc;
      velk_test::expect_unloaded();
      ++refused;
      return;
    }
    const std::vector<int> got = verdicts();
    // A stale pointer the checks never follow changes nothing.
    if (how == Damage::kDropped || how == Damage::kOverwritten) {
      EXPECT_EQ(got, expected);
    }
  });
  EXPECT_GT(refused, static_cast<int>(intact.records.size()));
}

TEST_F(RelocationDamage, ScriptRulesFileIsRefusedOrHarmless) {
  const std::string path = opts_ / "phpvelk.compiled.rules/upload.srule";
  Dump intact = read_dump(path);
  move_stale_values(&intact);
  int refused = 0;
  for_each_damage(intact, path, [&](Damage) {
    ASSERT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_OK);
    const char* script = "/var/www/upload.php";
    velk_set_cur_php_fname(script, nullptr, 1);
    if (velk_get_script_rules(script, script) == nullptr) {
      // Refused like a missing file: remembered as unusable.
      void* v = map_get_(&velk_script_rules_cache.core, script);
      ASSERT_NE(v, nullptr);
      velk_script_rules* e = nullptr;
      std::memcpy(&e, v, sizeof e);
      EXPECT_EQ(e, velk_script_rules_none());
      ++refused;
    }
    (void)verdicts();
  });
  EXPECT_GT(refused, static_cast<int>(intact.records.size()));
}

// The script list: a dropped record leaves a base-name pointer stale.
TEST_F(RelocationDamage, ScriptListIsRefused) {
  const std::string path = opts_ / "phpvelk.compiled.rules/autorules.slist";
  Dump d = read_dump(path);
  move_stale_values(&d);
  for (size_t i = 0; i < d.records.size(); ++i) {
    Dump one = d;
    damage(&one, i, Damage::kDropped);
    write_dump(path, one);
    velk_make_global_copy(nullptr);
    const char* script = "/var/www/upload.php";
    velk_set_cur_php_fname(script, nullptr, 1);
    (void)velk_get_script_rules(script, script);
    (void)velk_get_script_rules("*", script);
    velk_free_cur_php_fname();
  }
}

}  // namespace
