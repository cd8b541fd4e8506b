// The per-call functions of the host, driven from fuzz input against
// whatever database is loaded: the harnesses that load rule files run one
// round after every accepted load, and the per-call harness drives them
// with the whole input.
//
// Input, read as a stream of operations (op byte, then its bytes):
//   0  set the current script name (length byte, bytes)
//   1  add a parameter slot (length byte, bytes)
//   2  clear the parameter slots
//   3  add a server variable "K=V" (length byte, bytes)
//   4  run the chain check (function index, level, group; flow: length
//      byte, bytes)
//   5  run the request-start check (level, group)
//   6  false-positive check of a flow (wildcard, length byte, bytes)
//   7  parameter check of a function code (three bytes)
//   8  flat check of the n-th enumerated flat function (index, length byte,
//      flow bytes)
// Everything set is released at the end of the round.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "include/velk_engine.h"
#include "ruledb/loader.h"
#include "ruledb/region_check.h"
#include "ruledb/ruledb.h"
#include "shared-storage/dumper/region_file.h"
#include "shared-storage/region.h"

namespace velk_fuzz {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool more() const { return p_ < end_; }
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  std::string text() {
    const size_t want = byte();
    const size_t n = want < static_cast<size_t>(end_ - p_) ? want : static_cast<size_t>(end_ - p_);
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

inline const char* const kFunctions[] = {"include", "system", "fopen", "mail", "eval",
                                         "file_put_contents", "base64_decode", "exec", nullptr};

inline std::vector<const velk_pd_function*>& flat_functions() {
  static std::vector<const velk_pd_function*> fns;
  return fns;
}

inline void collect_flat(const char*, const velk_func_code*, int32_t, int32_t, const velk_pd_function* f) {
  if (f != nullptr) flat_functions().push_back(f);
}

// One round of per-call functions on the loaded database.
inline void check_round(const uint8_t* data, size_t size) {
  flat_functions().clear();
  (void)velk_pd_database_func_foreach(collect_flat);
  velk_init_global_server_no_env();
  Reader in(data, size);
  std::string script;
  for (int ops = 0; in.more() && ops < 64; ++ops) {
    switch (in.byte() % 9) {
      case 0:
        script = in.text();
        velk_set_cur_php_fname(script.c_str(), nullptr, 1);
        break;
      case 1: {
        const std::string v = in.text();
        (void)velk_add_func_param_new(v.data(), v.size());
        break;
      }
      case 2:
        velk_free_func_params_new();
        break;
      case 3: {
        const std::string v = in.text();
        velk_add_value_to_global_server(v.c_str(), 256);
        break;
      }
      case 4: {
        const char* fn = kFunctions[in.byte() % (sizeof kFunctions / sizeof kFunctions[0])];
        const int32_t level = in.byte() % 4;
        const int32_t group = static_cast<int8_t>(in.byte());
        std::string flow = in.text();
        velk_check_result r;
        velk_check_chain(nullptr, &r, static_cast<int32_t>(flow.size() & 1), fn, flow.data(), flow.size(), level, group);
        break;
      }
      case 5: {
        const int32_t level = in.byte() % 4;
        const int32_t group = static_cast<int8_t>(in.byte());
        velk_check_result r;
        velk_check_chain_rinit(&r, 0, level, group, script.empty() ? nullptr : script.c_str());
        break;
      }
      case 6: {
        const int32_t wildcard = in.byte() & 1;
        const std::string flow = in.text();
        (void)velk_check_fp(flow.c_str(), static_cast<int32_t>(flow.size()), wildcard);
        break;
      }
      case 7: {
        char code[4] = {static_cast<char>(in.byte()), static_cast<char>(in.byte()), static_cast<char>(in.byte()), 0};
        velk_param_check(code, nullptr, 0);
        break;
      }
      default: {
        const size_t i = in.byte();
        std::string flow = in.text();
        if (flat_functions().empty()) break;
        velk_check_result r;
        velk_pd_database_check(&r, flat_functions()[i % flat_functions().size()], flow.data(), flow.size(),
                               0, static_cast<int32_t>(i % 3), 0);
        break;
      }
    }
  }
  velk_free_func_params_new();
  velk_clean_global_server();
  velk_free_cur_php_fname();
  velk_reset_logger_rce();
}

// A round for the harnesses that fuzz a file: scripts with and without rule
// files, parameters, and flows for every rule shape of the feature rules.
inline const uint8_t kStandardRound[] = {
    0, 19, '/', 'v', 'a', 'r', '/', 'w', 'w', 'w', '/', 'u', 'p', 'l', 'o', 'a', 'd', '.', 'p', 'h', 'p',
    1, 8, '/', 'b', 'i', 'n', ';', '.', 's', 'h',
    3, 7, 'H', 'O', 'S', 'T', '=', 'x', '1',
    4, 1, 0, 3, 4, 's', '|', 'e', '|',
    4, 5, 0, 1, 2, 'f', '|',
    4, 0, 0, 0, 4, 'i', '|', 'f', '|',
    4, 2, 0, 3, 4, 'o', '|', 'i', '|',
    4, 4, 2, 0, 4, 'e', '|', 'b', '|',
    5, 0, 3,
    6, 1, 4, 's', '|', 'x', '|',
    7, 's', '0', '4',
    0, 1, '*',
    4, 3, 0, 0, 2, 'm', '|',
};

// A region read from a file, taken as the loader takes one: its header must
// describe it; then the checks of a script's rules and of the script list
// run on it, and, when it is a sound rule database (byte-order pass and
// region check), it is installed and a standard round runs on it. The
// region is released (with release) in every case.
inline void check_region(void* region, uint64_t size, void (*release)(void*)) {
  if (velk::region::fits(region, size)) {
    (void)velk_script_rules_region_sound(region);
    (void)velk_script_list_region_sound(region);
    auto* root = static_cast<velk_global_data*>(brp_get_pointer_with_number(region, 0));
    if (velk_region_span::of(region).holds(root, sizeof *root) && velk_accept_restored_rules(region) &&
        velk_ruledb_install_root(root, region, release) == 0) {
      check_round(kStandardRound, sizeof kStandardRound);
      velk_ruledb_clear_root();  // releases the region
      return;
    }
  }
  release(region);
}

}  // namespace velk_fuzz
