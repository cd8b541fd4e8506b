// Temporary directories and whole-file reads and writes for the tests, and
// the options-directory override.
//
// Every test that writes files does so inside a TempDir of its own, a fresh
// directory under /tmp that is removed with everything in it when the object
// goes. A test that needs the options directory (the root of the installed
// rule files) points it at such a directory with OptsOverride or OptsDir;
// the old root comes back when the object goes, also when an assertion ends
// the test early.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include "util/opts.h"

namespace velk_test {

// Writes bytes as the whole file at path (whose directory exists).
inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The whole file at path ("" when it cannot be read).
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh directory "/tmp/<tag>-XXXXXX", removed with everything in it. The
// tag only tells the suites' directories apart when one is left behind.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "velk-test") {
    std::string tmpl = "/tmp/" + tag + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes bytes to rel, creating the directories on the way.
  void write(const std::string& rel, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(*this / rel).parent_path());
    std::ofstream(*this / rel, std::ios::binary) << bytes;
  }

 private:
  std::string path_;
};

// Points the engine's options directory at dir while it lives and puts the
// old one back afterwards.
class OptsOverride {
 public:
  explicit OptsOverride(const std::string& dir) : saved_(velk_opts_dir) { velk_set_opts_dir(dir.c_str()); }
  ~OptsOverride() { velk_set_opts_dir(saved_.c_str()); }
  OptsOverride(const OptsOverride&) = delete;
  OptsOverride& operator=(const OptsOverride&) = delete;

 private:
  std::string saved_;
};

// A temporary directory that is the options directory while it lives.
class OptsDir {
 public:
  explicit OptsDir(const std::string& tag = "velk-opts") : dir_(tag), override_(dir_.path()) {}

  const TempDir& dir() const { return dir_; }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }

 private:
  TempDir dir_;  // made before the override and removed after it
  OptsOverride override_;
};

}  // namespace velk_test
