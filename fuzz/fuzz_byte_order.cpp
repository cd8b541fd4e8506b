// libFuzzer harness for the byte-order pass over a restored rule database
// and the region check that follows it (velk_accept_restored_rules), then a
// fixed round of checks when the region is accepted.
//
// The region is the real rule database of rulewriter/feature_rules.h,
// restored once; each input works on a copy. Compiled code is trusted, so
// the input changes only what the pass and the check read: for a chosen
// stored expression, turn it into the other byte order, set its tables
// address, change its magic number or recorded size, change its study
// flags, the study block's address (to another expression's block, the
// region header or outside the region) or its size field.
//   4-byte ops: (what, expression index, value, value)

#include <pcre.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_support.h"
#include "include/velk/records.h"
#include "ruledb/loader.h"
#include "ruledb/region_check.h"
#include "ruledb/ruledb.h"
#include "rulewriter/dump_edit.h"
#include "rulewriter/feature_rules.h"
#include "shared-storage/dumper/dump.h"
#include "shared-storage/region.h"
#include "util/bytes.h"

namespace {

struct Expr {
  uint64_t code;   // offsets in the region
  uint64_t extra;  // 0: none
  uint64_t study;  // 0: none
};

// The database's plain region and relocation records, and where its
// stored expressions lie.
struct Pristine {
  velk::rw::Dump dump;
  std::vector<Expr> exprs;

  Pristine() {
    velk_fuzz::TempFile file(".rules");
    velk::rw::feature_db().write_dump(file.path);
    dump = velk::rw::read_dump(file.path);
    uint8_t* r = copy();
    const auto base = reinterpret_cast<uintptr_t>(r);
    auto* root = static_cast<velk_global_data*>(brp_get_pointer_with_number(r, 0));
    auto add = [&](const void* code, const void* extra) {
      if (code == nullptr) return;
      const void* study = extra != nullptr ? velk::rw::study_block(const_cast<void*>(extra)) : nullptr;
      exprs.push_back({reinterpret_cast<uintptr_t>(code) - base,
                       extra != nullptr ? reinterpret_cast<uintptr_t>(extra) - base : 0,
                       study != nullptr ? reinterpret_cast<uintptr_t>(study) - base : 0});
    };
    for (const velk_param_pattern* p = root->param_patterns; p != nullptr; p = p->next) add(p->code, p->extra);
    for (const velk_rule* rule = root->rules; rule != nullptr; rule = rule->next) {
      add(rule->flow_pattern.code, rule->flow_pattern.extra);
      add(rule->param_matcher.pattern.code, rule->param_matcher.pattern.extra);
      add(rule->script_code, nullptr);
    }
    std::free(r);
  }

  // A relocated copy in a fresh heap block (free it), or null.
  uint8_t* copy() const {
    auto* r = static_cast<uint8_t*>(std::malloc(dump.plain.size()));
    if (r == nullptr) return nullptr;
    std::memcpy(r, dump.plain.data(), dump.plain.size());
    for (const brp_relocation& rel : dump.records)
      velk::store_le<uint64_t>(r + rel.word_offset, reinterpret_cast<uintptr_t>(r) + rel.target_offset);
    return r;
  }
};


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Pristine pristine;
  const uint64_t n = pristine.dump.plain.size();
  uint8_t* region = pristine.copy();
  if (region == nullptr || pristine.exprs.empty()) {
    std::free(region);
    return 0;
  }
  for (size_t at = 0; at + 4 <= size; at += 4) {
    const uint8_t* op = data + at;
    const Expr& e = pristine.exprs[op[1] % pristine.exprs.size()];
    uint8_t* code = region + e.code;
    uint8_t* extra = e.extra != 0 ? region + e.extra : nullptr;
    const uint32_t v = static_cast<uint32_t>(op[2]) | static_cast<uint32_t>(op[3]) << 8;
    const auto base = reinterpret_cast<uintptr_t>(region);
    // The expression's own study block, while its pointer still leads there
    // (a moved pointer may lead into compiled code, which is not fuzzed).
    const bool own_study = extra != nullptr && e.study != 0 &&
                           reinterpret_cast<uintptr_t>(velk::rw::study_block(extra)) == base + e.study;
    switch (op[0] % 7) {
      case 0: velk::rw::make_foreign(code, own_study ? extra : nullptr); break;
      case 1: velk::store_le<uint64_t>(code + 48, v); break;
      case 2: velk::store_le<uint32_t>(code, velk::load_le<uint32_t>(code) ^ v); break;
      case 3: velk::store_le<uint32_t>(code + 4, velk::load_le<uint32_t>(code + 4) + static_cast<int16_t>(v)); break;
      case 4:
        if (extra != nullptr) velk::store_le<uint64_t>(extra, velk::load_le<uint64_t>(extra) ^ (v & 0x1f));
        break;
      case 5:
        if (extra != nullptr) {
          // Another expression's study block, the region's own header, or
          // an address outside the region.
          const Expr& other = pristine.exprs[op[2] % pristine.exprs.size()];
          const uint64_t to = op[3] % 3 == 0 && other.study != 0 ? base + other.study
                              : op[3] % 3 == 1                   ? base
                                                                 : base + n + (uint64_t{op[2]} << 12);
          velk::store_le<uint64_t>(extra + offsetof(pcre_extra, study_data), to);
        }
        break;
      default:
        if (own_study) velk::store_le<uint32_t>(region + e.study, v);
        break;
    }
  }
  // As the loader takes it: a header that describes the region, a whole
  // root inside it, then the pass and the check.
  auto* root = velk::region::fits(region, n)
                   ? static_cast<velk_global_data*>(brp_get_pointer_with_number(region, 0))
                   : nullptr;
  if (velk_region_span::of(region).holds(root, sizeof *root) && velk_accept_restored_rules(region)) {
    if (velk_ruledb_install_root(root, region, std::free) == 0) {
      velk_fuzz::check_round(velk_fuzz::kStandardRound, sizeof velk_fuzz::kStandardRound);
      velk_ruledb_clear_root();  // releases the region
      return 0;
    }
  }
  std::free(region);
  return 0;
}
