// Shared pieces of the detection tests: the temporary directory and helpers
// that play the host's part (slots, script name).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "include/velk/params.h"
#include "include/velk/script.h"
#include "include/velk/whitelist.h"
#include "tests/support/host.h"
#include "tests/support/temp_dir.h"

namespace velk_test {

// The current script (force: always taken, whatever was set before).
inline void set_script(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    velk_set_cur_php_fname(nullptr, nullptr, 1);
  } else {
    velk_set_cur_php_fname(name, nullptr, 1);
  }
}

}  // namespace velk_test
