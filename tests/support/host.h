// The host's part of a hooked call, as the tests play it.
#pragma once

#include <initializer_list>
#include <string>

#include "include/velk/params.h"

namespace velk_test {

// Empties the slot table and adds the arguments in order, each with its own
// length.
inline void set_params(std::initializer_list<std::string> args) {
  velk_free_func_params_new();
  for (const std::string& a : args) velk_add_func_param_new(a.c_str(), a.size());
}

}  // namespace velk_test
