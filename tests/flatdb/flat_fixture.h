// Shared pieces of the flat-database tests: a flat file written by the rule
// writer into a temporary directory and loaded as the only candidate, and
// the host's part of a call (slots, script name).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "flatdb/flatdb.h"
#include "include/velk/params.h"
#include "include/velk/script.h"
#include "include/velk/whitelist.h"
#include "rulewriter/flat_writer.h"
#include "rulewriter/whitelist_writer.h"
#include "tests/support/host.h"
#include "tests/support/temp_dir.h"

namespace velk_test {

// Points both candidates at paths of the test and puts them back on exit.
class CandidatePaths {
 public:
  CandidatePaths(const std::string& primary, const std::string& secondary)
      : primary_(primary), secondary_(secondary) {
    velk_pd_set_v2_database_paths(primary_.c_str(), secondary_.c_str());
  }
  ~CandidatePaths() {
    velk_pd_database_deinit();
    velk_pd_paths[0] = velk_pd_paths[1] = nullptr;
  }
  CandidatePaths(const CandidatePaths&) = delete;
  CandidatePaths& operator=(const CandidatePaths&) = delete;

 private:
  std::string primary_;
  std::string secondary_;
};

// A flat file written as the primary candidate (the secondary is missing)
// and loaded; unloaded on exit.
class LoadedFlat {
 public:
  explicit LoadedFlat(const velk::rw::FlatFile& file)
      : paths_(tmp_ / "primary.rules.v2", tmp_ / "missing.rules.v2") {
    velk::rw::write_flat_file(tmp_ / "primary.rules.v2", file, &layout_);
    loaded_ = velk_pd_database_init();
  }

  int loaded() const { return loaded_; }
  const velk::rw::FlatLayout& layout() const { return layout_; }
  const TempDir& dir() const { return tmp_; }

  const velk_pd_function* function(size_t i) const {
    return reinterpret_cast<const velk_pd_function*>(velk_pd_map + layout_.functions.at(i).record);
  }
  const velk_pd_function* fopen() const {
    return reinterpret_cast<const velk_pd_function*>(velk_pd_map + layout_.fopen->record);
  }
  const velk_pd_function* rinit() const {
    return reinterpret_cast<const velk_pd_function*>(velk_pd_map + layout_.rinit->record);
  }

 private:
  TempDir tmp_;
  CandidatePaths paths_;
  velk::rw::FlatLayout layout_;
  int loaded_ = 0;
};

// The current script (always taken, whatever was set before); "" clears it.
inline void set_script(const std::string& name) {
  velk_set_cur_php_fname(name.empty() ? nullptr : name.c_str(), nullptr, 1);
}

inline uint64_t bit(unsigned b) { return 1ull << b; }

}  // namespace velk_test
