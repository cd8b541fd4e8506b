// A rule database built with the rule writer, written to a real file,
// restored from it and installed the way the loader installs it.
#pragma once

#include "include/brp_storage.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "include/velk/records.h"
#include "include/velk/whitelist.h"
#include "rulewriter/rule_db_writer.h"
#include "rulewriter/whitelist_writer.h"
#include "ruledb/ruledb.h"
#include "tests/detection/test_support.h"

namespace velk_test {

class LoadedDb {
 public:
  LoadedDb(const velk::rw::RuleDb& db, const TempDir& dir) {
    const std::string path = dir / ".rules";
    db.write_dump(path);
    void* region = brp_restore_dump(path.c_str(), static_cast<char>(BRP_SCRAMBLE_KEY));
    if (region == nullptr) throw std::runtime_error("restore failed");
    root_ = static_cast<velk_global_data*>(brp_get_pointer_with_number(region, 0));
    if (root_ == nullptr || velk_ruledb_install_root(root_, region, free) != 0) {
      free(region);
      throw std::runtime_error("no root");
    }
  }
  ~LoadedDb() {
    velk_free_rules_whitelist(&root_->whitelist);
    velk_ruledb_clear_root();
  }
  LoadedDb(const LoadedDb&) = delete;
  LoadedDb& operator=(const LoadedDb&) = delete;

  velk_global_data* root() const { return root_; }

  // The rule with this id, from the root's list of every rule.
  const velk_rule* rule(uint64_t id) const {
    for (const velk_rule* r = root_->rules; r != nullptr; r = r->next)
      if (r->id == id) return r;
    throw std::runtime_error("no such rule");
  }

  // Reads a version-4 white-list file into the root's white-list map, as the
  // loader does; the current script must be set again afterwards.
  void read_whitelist(const TempDir& dir, const std::vector<velk::rw::WlRecord>& records) const {
    const std::string path = dir / "rules_whitelist";
    velk::rw::write_bytes_file(path, velk::rw::whitelist_v4_bytes(records));
    velk_read_whitelist_from_file(&root_->whitelist, path.c_str());
  }

 private:
  velk_global_data* root_ = nullptr;
};

}  // namespace velk_test
