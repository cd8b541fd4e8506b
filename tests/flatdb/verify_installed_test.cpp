// The installer's check of staged files: every form the writers produce
// passes, and each form damaged in a way its load would not notice (or
// would only notice later) fails with a reason.

#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "entry/verify_installed.h"
#include "include/brp_storage.h"
#include "rulewriter/config_writer.h"
#include "rulewriter/dump_edit.h"
#include "rulewriter/feature_rules.h"
#include "rulewriter/whitelist_writer.h"
#include "tests/flatdb/flat_fixture.h"

namespace {

using velk_test::TempDir;

// Copies the reason out on success as well as on failure, so callers can check that a passing file
// leaves it empty. The buffer size goes along with the call and bounds the message.
bool verify(const std::string& path, std::string* why = nullptr) {
  char buf[128];
  const bool ok = velk_verify_installed_file(path.c_str(), buf, sizeof buf);
  if (why != nullptr) *why = buf;
  return ok;
}

velk::rw::FlatFile flat_sample() {
  velk::rw::FlatFile f;
  f.confirms = {{30, "a\\|"}};
  // The first pattern carries the id of confirmation entry 0 and the second sets bit 20 directly,
  // so the sample holds both kinds of pattern.
  f.databases = {{{"a\\|", f.confirmed_id(0)}, {"b", 20}}};
  velk::rw::FlatFunction fn;
  fn.name = "system";
  fn.flow_db = 0;
  // The rule requires bit 30, the bit the confirmation entry sets.
  fn.rules = {{100, 0, 0, -1, std::string("r100"), {30}}};
  f.functions = {fn};
  return f;
}

// A region dump with relocation record i (counted from the end when
// negative) dropped, its stale pointer moved where no process maps anything.
void drop_record(const std::string& path, long i) {
  velk::rw::Dump d = velk::rw::read_dump(path);
  // Done while the record is still listed, as the records say where the pointers lie. Once it is
  // erased, the value stays behind with nothing to relocate it.
  velk::rw::move_stale_values(&d);
  // An index of -1 drops the last record, because end() + i counts backwards.
  d.records.erase(i >= 0 ? d.records.begin() + i : d.records.end() + i);
  velk::rw::write_dump(path, d);
}

TEST(VerifyInstalledFile, EveryFormOfTheWritersPasses) {
  TempDir dir;
  // Writes the rule dumps and the script rule files in one go; the remaining names in the list
  // below get their own writers.
  velk::rw::write_feature_rules(dir.path());
  velk::rw::write_flat_file(dir / ".rules.v2", flat_sample());
  // The second record has an empty path, which is a valid form and must pass.
  velk::rw::write_bytes_file(dir / "rules_whitelist", velk::rw::whitelist_v4_bytes({{"/a.php", {1, 2}}, {"", {3}}}));
  velk::rw::write_bytes_file(dir / "app_rules_whitelist", velk::rw::whitelist_v3_bytes({{"/b.php", {4}}}));
  velk::rw::write_exclude_list_file(dir / "pd-combined-compiled", "^/tmp/");
  for (const char* rel : {".rules", ".rulesdump", ".rules.v2", "rules_whitelist", "app_rules_whitelist",
                          "pd-combined-compiled", "phpvelk.compiled.rules/upload.srule",
                          "phpvelk.compiled.rules/upload.sruledump", "phpvelk.compiled.rules/autorules.slist",
                          "phpvelk.compiled.rules/autorules.slistdump"}) {
    // Starts with text, so a passing check has to replace it with an empty reason and cannot
    // merely leave it alone.
    std::string why = "unset";
    EXPECT_TRUE(verify(dir / rel, &why)) << rel << ": " << why;
    EXPECT_EQ(why, "") << rel;
  }
}

TEST(VerifyInstalledFile, DamagedFormsFail) {
  // The damage is a function and not a stored file, so each case builds its input in its own
  // directory.
  struct Case {
    const char* what;
    const char* rel;  // the file checked, after make() wrote it into the directory
    std::function<void(const TempDir&)> make;
  };
  const auto feature = [](const TempDir& d) { velk::rw::write_feature_rules(d.path()); };
  // Most cases start from what the writers produce and change one thing, so the failure can be
  // tied to that change. The last three concern the path itself. For the FIFO the check must also
  // return: opening one for reading normally blocks until a writer appears.
  const std::vector<Case> cases = {
      {"rule dump with a dropped relocation", ".rules",
       [&](const TempDir& d) {
         feature(d);
         drop_record(d / ".rules", 3);
       }},
      {"mapped dump carrying a stale pointer", ".rulesdump",
       [&](const TempDir& d) {
         feature(d);
         drop_record(d / ".rules", 3);
         // Built again from the damaged dump, so the mapped file inherits the pointer that was not
         // relocated.
         velk::rw::write_mapped_dump(d / ".rules", d / ".rulesdump");
       }},
      {"script rules with a dropped relocation", "phpvelk.compiled.rules/upload.srule",
       [&](const TempDir& d) {
         feature(d);
         drop_record(d / "phpvelk.compiled.rules/upload.srule", 2);
       }},
      {"script list with a dropped relocation", "phpvelk.compiled.rules/autorules.slist",
       [&](const TempDir& d) {
         feature(d);
         drop_record(d / "phpvelk.compiled.rules/autorules.slist", -1);
       }},
      {"flat file whose databases are off their alignment", ".rules.v2",
       [](const TempDir& d) {
         velk::rw::FlatFile f = flat_sample();
         // Only the placement of the databases changes; the sample is otherwise the one that
         // passes.
         f.database_shift = 8;
         velk::rw::write_flat_file(d / ".rules.v2", f);
       }},
      {"white-list record cut short", "rules_whitelist",
       [](const TempDir& d) {
         std::string b = velk::rw::whitelist_v4_bytes({{"/a.php", {1, 2}}});
         b.pop_back();
         velk::rw::write_bytes_file(d / "rules_whitelist", b);
       }},
      {"white-list name without a terminator", "rules_whitelist",
       [](const TempDir& d) {
         // The record is complete except for the NUL after its name, so a reader that trusts the
         // terminator would run on into the bytes that follow.
         velk::rw::write_bytes_file(d / "rules_whitelist",
                                    velk::rw::whitelist_v3_bytes({velk::rw::WlRecord("/a.php", {1}).unterminated()}));
       }},
      {"rule dump without a root (no pointer table)", ".rules",
       [&](const TempDir& d) {
         feature(d);
         velk::rw::Dump dump = velk::rw::read_dump(d / ".rules");
         brp_region_header h;
         std::memcpy(&h, dump.plain.data(), sizeof h);
         // Table and count are zeroed together, so the header agrees with itself and only the
         // missing root is left to object to.
         h.pointers_table = 0;
         h.pointers_count = 0;
         std::memcpy(dump.plain.data(), &h, sizeof h);
         velk::rw::write_dump(d / ".rules", dump);
       }},
      {"mapped dump whose region header claims more than the file", ".rulesdump",
       [&](const TempDir& d) {
         feature(d);
         std::string b = velk::rw::read_bytes(d / ".rulesdump");
         uint64_t size = 0;
         // The region header follows the mapped header, so the field's place in the file is the
         // size of the one plus the offset within the other.
         const size_t at = velk::dump::kMappedHeaderSize + offsetof(brp_region_header, region_size);
         std::memcpy(&size, &b[at], 8);
         // Adds 4096 bytes to the claimed size without adding any to the file, so the region would
         // end beyond it.
         size += 4096;
         std::memcpy(&b[at], &size, 8);
         velk::rw::write_bytes(d / ".rulesdump", b);
       }},
      {"v3 white-list cut short", "rules_whitelist",
       [](const TempDir& d) {
         std::string b = velk::rw::whitelist_v3_bytes({{"/a.php", {1, 2}}});
         b.pop_back();
         velk::rw::write_bytes_file(d / "rules_whitelist", b);
       }},
      {"exclude list cut short", "pd-combined-compiled",
       [](const TempDir& d) {
         std::string b = velk::rw::compiled_pattern_bytes("^/tmp/");
         // One byte short, so the pattern's length no longer agrees with the file's.
         b.resize(b.size() - 1);
         velk::rw::write_bytes_file(d / "pd-combined-compiled", b);
       }},
      {"a directory in place of the file", ".rules",
       [](const TempDir& d) { std::filesystem::create_directories(d / ".rules"); }},
      {"a FIFO in place of the file", ".rules.v2",
       [](const TempDir& d) { ASSERT_EQ(mkfifo((d / ".rules.v2").c_str(), 0600), 0); }},
      {"a name of no known form", "rules.txt",
       [](const TempDir& d) { velk::rw::write_bytes_file(d / "rules.txt", "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case keeps one case's files from deciding another's result.
    TempDir dir;
    c.make(dir);
    std::string why;
    EXPECT_FALSE(verify(dir / c.rel, &why));
    // A refusal must also say why; returning false with an empty reason is a failure here.
    EXPECT_NE(why, "");
  }
}

}  // namespace
