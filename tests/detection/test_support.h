// Shared pieces of the detection tests: a temporary directory and helpers
// that play the host's part (slots, script name).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velk_test {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velk-detection-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  void write(const std::string& rel, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(*this / rel).parent_path());
    std::ofstream(*this / rel, std::ios::binary) << bytes;
  }

 private:
  std::string path_;
};

}  // namespace velk_test

#include <initializer_list>
#include <cstring>

#include "include/velk/params.h"
#include "include/velk/script.h"

namespace velk_test {

// The host's part for one call: empties the slot table and adds the
// arguments in order, each with its own length.
inline void set_params(std::initializer_list<std::string> args) {
  velk_free_func_params_new();
  for (const std::string& a : args) velk_add_func_param_new(a.c_str(), a.size());
}

// The current script (force: always taken, whatever was set before).
inline void set_script(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    velk_set_cur_php_fname(nullptr, nullptr, 1);
  } else {
    velk_set_cur_php_fname(name, nullptr, 1);
  }
}

}  // namespace velk_test
