// Text helpers shared by the benchmarks' rule-set builders.
#pragma once

#include <cstdint>
#include <string>

namespace velk_bench {

// v in base 36 (digits, then lower-case letters): short distinct tokens for
// generated patterns and names.
inline std::string base36(uint32_t v) {
  std::string s;
  do {
    s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v != 0);
  return s;
}

}  // namespace velk_bench
