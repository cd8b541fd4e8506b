// libFuzzer harness for the region dumps the loader restores: the rule
// database ".rules", a script's ".srule" and the script list
// "autorules.slist", loaded through the real loader (velk_make_global_copy
// and the script rules store), then checked with a fixed round of per-call
// functions when accepted.
//
// The files start as a real installation written by the rule writers
// (rulewriter/feature_rules.h, mapped copies removed so every file is
// restored). The input damages one of them where the checksum does not
// reach, which is where a file that passes the dump's own checks can still
// mislead the engine:
//   byte 0         which file (rules, script rules, script list)
//   then 4-byte ops, each one of: drop a relocation record, move its word
//       by a small step, overwrite it with another record, give it another
//       record's target or a nearby one, change one data byte outside the
//       compiled patterns (their code is trusted), or move every
//       stale pointer value to an address nothing is mapped at (so that a
//       pointer the restore leaves alone faults when followed)
// The file is written back with a fresh checksum over the changed data.

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_support.h"
#include "include/velk_engine.h"
#include "rulewriter/dump_edit.h"
#include "rulewriter/feature_rules.h"
#include "util/bytes.h"
#include "util/opts.h"

namespace {

namespace fs = std::filesystem;

// Byte ranges of the compiled patterns in a plain region: each starts with
// the library's magic number and records its size. Compiled code is the
// trust boundary, so the data changes below never fall inside one.
std::vector<std::pair<size_t, size_t>> pattern_extents(const std::vector<uint8_t>& plain) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t at = 0; at + 64 <= plain.size(); ++at) {
    if (velk::load_le<uint32_t>(plain.data() + at) != 0x50435245u) continue;
    const size_t size = velk::load_le<uint32_t>(plain.data() + at + 4);
    if (size >= 64 && size <= plain.size() - at) out.emplace_back(at, at + size);
  }
  return out;
}

struct Install {
  velk_fuzz::TempFile lock{".velk-lock"};
  std::string paths[3];
  velk::rw::Dump dumps[3];
  std::vector<std::pair<size_t, size_t>> code[3];

  Install() {
    lock.put("", 0);
    velk::rw::write_feature_rules(lock.dir);
    for (const auto& e : fs::recursive_directory_iterator(lock.dir)) {
      if (e.path().string().ends_with("dump")) fs::remove(e.path());
    }
    paths[0] = lock.dir + "/.rules";
    paths[1] = lock.dir + "/phpvelk.compiled.rules/upload.srule";
    paths[2] = lock.dir + "/phpvelk.compiled.rules/autorules.slist";
    for (int i = 0; i < 3; ++i) {
      dumps[i] = velk::rw::read_dump(paths[i]);
      code[i] = pattern_extents(dumps[i].plain);
    }
    velk_set_opts_dir((lock.dir + "/").c_str());
  }
  ~Install() {
    velk_free_global_copy();
    fs::remove_all(lock.dir + "/phpvelk.compiled.rules");
    fs::remove(paths[0]);
  }
};

void damage(velk::rw::Dump* d, const std::vector<std::pair<size_t, size_t>>& code, const uint8_t* op) {
  auto& rs = d->records;
  if (rs.empty()) return;
  const size_t i = op[1] % rs.size();
  const size_t j = op[2] % rs.size();
  switch (op[0] % 6) {
    case 0: rs.erase(rs.begin() + static_cast<long>(i)); break;
    case 1: rs[i].word_offset += static_cast<int8_t>(op[2]); break;
    case 2: rs[i] = rs[j]; break;
    case 3: rs[i].target_offset = op[3] & 1 ? rs[j].target_offset : rs[i].target_offset + static_cast<int8_t>(op[3]); break;
    case 4: {
      if (d->plain.empty()) break;
      const size_t at = (size_t{op[1]} | size_t{op[2]} << 8) * 7 % d->plain.size();
      for (const auto& [from, to] : code) {
        if (at >= from && at < to) return;
      }
      d->plain[at] ^= op[3] | 1;
      break;
    }
    default: velk::rw::move_stale_values(d); break;
  }
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Install install;
  if (size < 1) return 0;
  const int which = data[0] % 3;
  velk::rw::Dump d = install.dumps[which];
  for (size_t at = 1; at + 4 <= size; at += 4) damage(&d, install.code[which], data + at);
  for (int i = 0; i < 3; ++i) velk::rw::write_dump(install.paths[i], i == which ? d : install.dumps[i]);
  if (velk_make_global_copy(nullptr) == VELK_LOAD_OK) velk_fuzz::check_round(velk_fuzz::kStandardRound, sizeof velk_fuzz::kStandardRound);
  velk_free_global_copy();
  return 0;
}
