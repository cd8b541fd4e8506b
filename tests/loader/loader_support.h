// Shared pieces of the loader tests: a temporary options directory, rule
// files written by the rule writers, modification times and the checks that
// nothing is left loaded.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "include/velk/loader.h"
#include "ruledb/loader.h"
#include "ruledb/ruledb.h"
#include "ruledb/script_rules.h"
#include "ruledb/whitelist.h"
#include "rulewriter/rule_db_writer.h"
#include "shared-storage/dumper/dump.h"
#include "tests/support/temp_dir.h"
#include "util/bytes.h"
#include "util/opts.h"

namespace velk_test {

// A fresh directory under /tmp that is the options directory while the
// object lives; the old options directory comes back afterwards, and the
// directory is removed with everything in it. Whatever a test loaded is
// dropped first.
class LoaderOptsDir {
 public:
  LoaderOptsDir() : opts_("velk-loader") {}
  ~LoaderOptsDir() {
    velk_free_global_copy();
    velk_free_wl_buffer();
    velk_set_database_version(0);
  }
  LoaderOptsDir(const LoaderOptsDir&) = delete;
  LoaderOptsDir& operator=(const LoaderOptsDir&) = delete;

  const std::string& path() const { return opts_.path(); }
  // Absolute path of rel, its directory created.
  std::string operator/(const std::string& rel) const {
    const std::string p = opts_ / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    return p;
  }

 private:
  OptsDir opts_;
};

// The two installed copies of the relocatable dump.
inline constexpr const char kUpdateRules[] = "sigs/PA_RULES_VERSION/.rules";
inline constexpr const char kBaseRules[] = ".rules";
inline constexpr const char kLockFile[] = ".velk-lock";

// A small database told apart from others by its signature.
inline velk::rw::RuleDb small_db(int64_t signature) {
  velk::rw::RuleDb db;
  db.signature = signature;
  db.functions = {{"system", "s04"}, {"eval", "e00"}};
  db.rules = {{.id = 5, .name = "eval chain", .flow_pattern = "^e\\|"}};
  db.groups = {{.id = 1, .name = "main", .always = 1, .refs = {5}}};
  return db;
}

// Region dump only (no mapped copy).
inline void write_rules(const std::string& path, int64_t signature) {
  small_db(signature).write_dump(path);
}

// A mapped dump at mapped_path of a database with its own signature; the
// region dump it is built from is left beside it as "<mapped_path>.src".
inline void write_mapped(const std::string& mapped_path, int64_t signature) {
  const std::string src = mapped_path + ".src";
  small_db(signature).write_dump(src);
  velk::rw::write_mapped_dump(src, mapped_path);
}

// The header of a mapped dump file.
inline velk::dump::MappedHeader mapped_header(const std::string& bytes) {
  velk::dump::MappedHeader h{};
  if (bytes.size() >= sizeof h) std::memcpy(&h, bytes.data(), sizeof h);
  return h;
}

// Ways to damage the region header inside a mapped dump, one field at a
// time so that each bound of the region check is shown on its own.
enum class RegionHeaderDamage {
  size,           // the region claims far more bytes than the file maps
  table,          // its pointer table lies far beyond the mapping
  pointer_count,  // its pointer table runs past the end of the mapping
};

// Damages the region header inside the mapped dump at path, leaving the
// file's own header intact.
inline void damage_region_header(const std::string& path, RegionHeaderDamage what = RegionHeaderDamage::size) {
  std::string bytes = read_file(path);
  const size_t at = sizeof(velk::dump::MappedHeader);
  brp_region_header h;
  if (bytes.size() < at + sizeof h) throw std::runtime_error("short mapped dump " + path);
  std::memcpy(&h, bytes.data() + at, sizeof h);
  switch (what) {
    case RegionHeaderDamage::size:
      h.region_size = uint64_t{1} << 40;
      break;
    case RegionHeaderDamage::table:
      h.pointers_table += uint64_t{1} << 36;
      break;
    case RegionHeaderDamage::pointer_count: {
      // One slot more than the bytes from the table to the region's end hold.
      const uint64_t table_at = h.pointers_table - velk::load_le<uint64_t>(bytes.data() + 8) - at;
      h.pointers_count = (h.region_size - table_at) / 8 + 1;
      break;
    }
  }
  std::memcpy(bytes.data() + at, &h, sizeof h);
  write_file(path, bytes);
}

// Sets both times of path to sec seconds and nsec nanoseconds.
inline void set_mtime(const std::string& path, time_t sec, long nsec = 0) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  if (utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) throw std::runtime_error("utimensat " + path);
}

// Signature of the loaded root; -1 when nothing is loaded.
inline int64_t loaded_signature() {
  const velk_global_data* root = velk_get_global_data();
  return root != nullptr ? root->signature : -1;
}

// Nothing of the database is left: no root, no region, every view null.
inline void expect_unloaded() {
  EXPECT_EQ(velk_get_global_data(), nullptr);
  EXPECT_EQ(velk_rule_region, nullptr);
  EXPECT_EQ(velk_db_param_patterns, nullptr);
  EXPECT_EQ(velk_db_functions, nullptr);
  EXPECT_EQ(velk_db_domains, nullptr);
  EXPECT_EQ(velk_db_func_extra, nullptr);
  EXPECT_EQ(velk_db_fp_set, nullptr);
  EXPECT_EQ(velk_db_targets, nullptr);
  EXPECT_EQ(velk_script_list, nullptr);
  EXPECT_EQ(velk_script_list_region, nullptr);
}

}  // namespace velk_test
