// libFuzzer harness for the host's per-call functions (fuzz/fuzz_checks.h:
// script names, parameter slots, server variables, flows, the chain,
// request-start, false-positive, parameter and flat checks) against a fixed
// rule set that uses every feature, in both database forms.
//
// The rule files are written once by the rule writers into a temporary
// options directory: the region-dump database, the script list and script
// rule files of rulewriter/feature_rules.h, and a flat database whose
// functions scan the flow, the parameters and the script name, confirm
// ids by PCRE, clear bits, and carry request-start and fopen records.
//   byte 0   bit 0: 0 = region-dump form, 1 = flat form
//   rest     the operations of velk_fuzz::check_round
// The form in use is reloaded only when an input asks for the other one.

#include <filesystem>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_support.h"
#include "include/velk_engine.h"
#include "rulewriter/feature_rules.h"
#include "rulewriter/flat_writer.h"
#include "util/opts.h"

namespace {

velk::rw::FlatFile flat_features() {
  using velk::rw::FlatFunction;
  velk::rw::FlatFile f;
  f.signature = 5;
  f.state_words = 2;
  f.initial_bits = {1};
  f.confirms = {{70, "^s\\|(?:[a-z]\\|){0,3}f\\|"}, {71, "^e\\|b\\|", 0, false}, {72, "(?i)passwd"}};
  const uint32_t c0 = f.confirmed_id(0);
  f.databases = {
      {{"^s\\|", 10}, {"f\\|", c0}, {"^e\\|", c0 + 1}},
      {{"/etc/", c0 + 2}, {";\\s*(rm|wget)", 12}},
      {{"upload", 13}},
      {{"^/bin", 14}},
      {{"^w", 15}},
      {{"^/tmp/", 16}},
      {{"evil\\.example", 17}},
  };
  f.exclusion_db = 5;
  f.domain_db = 6;
  f.groups = {{1, 1}, {2, 0}};
  FlatFunction system;
  system.name = "system";
  system.letter = 's';
  system.flags = 0x7fff;
  system.flow_db = 0;
  system.param_db = 1;
  system.script_db = 2;
  system.first_param_db = 3;
  system.second_param_db = 4;
  system.clears = {{10, {70}}, {12, {13}}};
  system.rules = {{1001, 0, 0, 0, std::string("cmd after write"), {70}},
                  {1002, 1, 1, 1, std::string("injection"), {12}},
                  {120003, 0, 0, 0, std::string("internal"), {71}},
                  {1003, 0, 0, -1, std::nullopt, {14, 15}}};
  FlatFunction eval = system;
  eval.name = "eval";
  eval.letter = 'e';
  eval.flags = 0x4;
  eval.clears = {};
  eval.rules = {{1004, 0, 0, 0, std::string("eval of decoded"), {71}}};
  FlatFunction fopen = system;
  fopen.name = "fopen";
  fopen.letter = 'o';
  fopen.rules = {{1005, 0, 0, 0, std::string("read target"), {72}}};
  FlatFunction rinit = eval;
  rinit.name = std::nullopt;
  rinit.letter = 0;
  rinit.script_db = 2;
  rinit.flags = 0x7fff;
  rinit.rules = {{1006, 0, 0, 0, std::string("upload script"), {13}}};
  f.functions = {system, eval, FlatFunction{.name = "mail", .letter = 'm', .flags = 0x7fff}};
  f.fopen = fopen;
  f.rinit = rinit;
  return f;
}

struct Install {
  velk_fuzz::TempFile lock{".velk-lock"};
  std::string flat;
  std::string missing;
  int form = -1;

  Install() {
    lock.put("", 0);
    velk::rw::write_feature_rules(lock.dir);
    flat = lock.dir + "/feature.rules.v2";
    missing = lock.dir + "/missing.rules.v2";
    velk::rw::write_flat_file(flat, flat_features());
    velk_set_opts_dir((lock.dir + "/").c_str());
  }
  ~Install() {
    velk_free_global_copy();
    std::filesystem::remove_all(lock.dir + "/phpvelk.compiled.rules");
    for (const char* f : {"/.rules", "/.rulesdump", "/feature.rules.v2"}) std::filesystem::remove(lock.dir + f);
  }

  void use(int wanted) {
    if (wanted == form) return;
    const std::string& p = wanted == 1 ? flat : missing;
    velk_pd_set_v2_database_paths(p.c_str(), missing.c_str());
    if (velk_make_global_copy(nullptr) != VELK_LOAD_OK || velk_get_database_version() != wanted) std::abort();
    form = wanted;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Install install;
  if (size < 1) return 0;
  install.use(data[0] & 1);
  velk_fuzz::check_round(data + 1, size - 1);
  return 0;
}
