// A stdio stream closed when its holder goes out of scope, so that no engine
// reader leaks a descriptor on any of its early returns.
#pragma once

#include <cstdio>

namespace velk {

struct file_closer {
  std::FILE* f;
  explicit file_closer(std::FILE* file) : f(file) {}
  file_closer(const file_closer&) = delete;
  file_closer& operator=(const file_closer&) = delete;
  ~file_closer() {
    if (f != nullptr) std::fclose(f);
  }
};

}  // namespace velk
