// libFuzzer harness for the flat database: its loader and validation
// (velk_pd_database_init) and the pattern scan over whatever it accepts
// (match_rules for every function record, under a few calls).
//
// The input is a flat file image with its compiled blobs left out, since
// the engine trusts the Hyperscan and PCRE libraries with the insides of
// their own compiled forms and a fuzzer flipping bytes there would only
// test those libraries:
//   - Hyperscan databases: every 8-aligned word of the input whose high 48
//     bits read 0xDBDBDBDB0000 refers to genuine database (low 16 bits mod
//     count) of a fixed set compiled at start. The harness appends those
//     databases after the input, each where its bytecode keeps the
//     alignment it was compiled with, and rewrites the references. Any other
//     offset into them lands inside a database and is refused by the
//     library or by the loader.
//   - PCRE patterns: every record the confirmation table lists (up to its
//     first none) gets a genuine compiled pattern written over its pattern
//     bytes; an input whose table points outside itself, runs off its end,
//     or has no room for the pattern is skipped.
// Everything else (header, lists, records, tails, names, study data, ids,
// bits, W) is the fuzzer's.
//
// Seeds: at start the harness writes "seed-flatdb-*" files, built with the
// rule writer and turned into this input form, into the first corpus
// directory on its command line (rewritten on every run).

#include <pcre.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flatdb/flatdb.h"
#include "fuzz/fuzz_support.h"
#include "include/velk_engine.h"
#include "rulewriter/flat_writer.h"
#include "rulewriter/pcre_blob.h"
#include "rulewriter/whitelist_writer.h"

namespace {

using velk::rw::FlatFile;
using velk::rw::FlatFunction;
using velk::rw::FlatLayout;

constexpr uint64_t kDbRef = 0xDBDBDBDB00000000ull;
constexpr uint64_t kDbRefMask = 0xFFFFFFFFFFFF0000ull;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_flatdb: %s\n", what);
  std::abort();
}

// The file the seeds come from: every kind of record and scan.
FlatFile reference(uint64_t none, uint64_t extra_flags) {
  FlatFile f;
  f.state_words = 2;
  f.none = none;
  f.initial_bits = {1, 8, 9, 12, 100};
  const uint32_t c0 = f.confirmed_id(0);
  f.confirms = {{30, "x\\|"}, {31, "/etc/passwd"}, {90, "(a|b)*c", 0, false}};
  f.databases = {
      {{"a\\|", 20}, {"b\\|.*c\\|", 70}, {"x\\|", c0}, {"(a|b)+c", c0 + 2}},  // 0 flow
      {{"evil", 21}, {"^/etc/", c0 + 1}},                                     // 1 parameters
      {{"\\.php$", 22}},                                                      // 2 script
      {{"^ex", 0}, {"tmp", c0}},                                              // 3 exclusion
      {{"^b\\.com$", 0}},                                                     // 4 domains
  };
  f.exclusion_db = 3;
  f.domain_db = 4;
  f.groups = {{5, 0}, {6, 1}, {0, 0}};
  FlatFunction fn;
  fn.letter = 'f';
  fn.flags = 0x7FFC | extra_flags;
  fn.flow_db = 0;
  fn.param_db = 1;
  fn.script_db = 2;
  fn.first_param_db = 1;
  fn.second_param_db = 1;
  fn.clears = {{21, {20, 70}}, {100, {22}}, {41, {}}};
  fn.rules = {{1, 0, 0, 0, std::string("one"), {20, 21}},
              {2, 1, 2, 1, std::nullopt, {70}},
              {80000, 4, 0, -1, std::string("none"), {22}},
              {3, 0, -1, 2, std::string("always"), {1}},
              {120000, 0, 0, 0, std::string("wide"), {30, 31, 90, 100}}};
  fn.name = "fopen";
  f.fopen = fn;
  fn.name = std::nullopt;
  f.rinit = fn;
  fn.name = "mail";
  f.functions.push_back(fn);
  fn.name = "system";
  fn.flags = 0x1C;
  fn.rules.resize(2);
  f.functions.push_back(fn);
  return f;
}

struct Genuine {
  std::vector<std::string> databases;
  std::vector<uint64_t> phases;  // offset mod 64 each one needs
  std::vector<std::string> patterns;
};

const Genuine& genuine() {
  static const Genuine g = [] {
    Genuine out;
    FlatLayout l;
    const std::string bytes = velk::rw::flat_file_bytes(reference(0, 0), &l);
    for (size_t i = 0; i < l.databases.size(); ++i) {
      out.databases.push_back(bytes.substr(l.databases[i], l.database_sizes[i]));
      out.phases.push_back(l.databases[i] % 64);
    }
    for (const char* p : {"x\\|", "/etc/passwd", "(a|b)*c", ".*"}) {
      velk::rw::CompiledRegex re(p, 0, false);
      out.patterns.emplace_back(re.code().begin(), re.code().end());
    }
    return out;
  }();
  return g;
}

// A writer's file in input form: databases zeroed, references to them
// replaced by their placeholders.
std::string as_input(const std::string& file, const FlatLayout& l) {
  std::string in = file;
  for (size_t i = 0; i < l.databases.size(); ++i) {
    std::memset(&in[l.databases[i]], 0, l.database_sizes[i]);
  }
  for (size_t off = 0; off + 8 <= in.size(); off += 8) {
    uint64_t w;
    std::memcpy(&w, &in[off], 8);
    for (size_t i = 0; i < l.databases.size(); ++i) {
      if (w == l.databases[i]) {
        const uint64_t ref = kDbRef + i;
        std::memcpy(&in[off], &ref, 8);
      }
    }
  }
  return in;
}

void write_seeds(const std::string& dir) {
  struct Seed {
    const char* name;
    uint64_t none, flags;
    bool database_list;
  };
  for (const Seed& s : {Seed{"full", 0, 0, true}, Seed{"ones", ~0ull, 0, true},
                        Seed{"flag0", 0, 1, true}, Seed{"no-database-list", 0, 0, false}}) {
    FlatFile f = reference(s.none, s.flags);
    f.database_list = s.database_list;
    FlatLayout l;
    const std::string in = as_input(velk::rw::flat_file_bytes(f, &l), l);
    velk::rw::write_bytes_file(dir + "/seed-flatdb-" + s.name, in);
  }
}

uint64_t word(const std::string& b, uint64_t off) {
  uint64_t v;
  std::memcpy(&v, &b[off], 8);
  return v;
}

// Genuine patterns over every confirmation record the table lists; false
// when the input cannot be given them.
bool place_patterns(std::string& img) {
  if (img.size() < sizeof(velk_pd_header)) return true;
  const uint64_t table = word(img, offsetof(velk_pd_header, confirm_table));
  if (velk_pd_is_none(table)) return true;
  const Genuine& g = genuine();
  std::vector<std::pair<uint64_t, size_t>> placed;
  for (uint64_t i = 0;; ++i) {
    if (table > img.size() || (img.size() - table) / 8 <= i) return false;  // runs off the input
    const uint64_t rec = word(img, table + i * 8);
    if (velk_pd_is_none(rec)) break;
    const std::string& p = g.patterns[i % g.patterns.size()];
    const uint64_t at = rec + sizeof(velk_pd_confirm);
    if (rec > img.size() || at > img.size() || p.size() > img.size() - at) return false;
    std::memcpy(&img[at], p.data(), p.size());
    placed.emplace_back(at, i % g.patterns.size());
  }
  // Overlapping records may have written over one another.
  for (const auto& [at, which] : placed) {
    const std::string& p = g.patterns[which];
    if (img.compare(at, p.size(), p) != 0) return false;
  }
  return true;
}

// The genuine databases after the input, and the references to them.
void place_databases(std::string& img) {
  const Genuine& g = genuine();
  const size_t input = img.size() / 8 * 8;
  std::vector<uint64_t> at;
  for (size_t i = 0; i < g.databases.size(); ++i) {
    size_t off = (img.size() + 63) / 64 * 64 + g.phases[i];
    img.resize(off, '\0');
    img += g.databases[i];
    at.push_back(off);
  }
  for (size_t off = 0; off < input; off += 8) {
    const uint64_t w = word(img, off);
    if ((w & kDbRefMask) == kDbRef) {
      const uint64_t real = at[(w & ~kDbRefMask) % at.size()];
      std::memcpy(&img[off], &real, 8);
    }
  }
}

struct Call {
  std::vector<std::string> params;
  const char* script;
  const char* flow;
};

const Call kCalls[] = {
    {{"exabc", "http://www.b.com/x", "r"}, "/var/www/index.php", "a|b|x|c|"},
    {{}, nullptr, ""},
    {{"/etc/passwd", "rb", "evil", "tmp/x", "a", "b", "c", "d", "e", "f", "g"}, "/tmp/x.php",
     "x|a|b|c|"},
};

void scan_everything() {
  const velk_pd_header* h = velk_pd_get_header();
  std::vector<const velk_pd_function*> fns;
  for (uint64_t off : {h->fopen_function, h->rinit_function}) {
    if (const unsigned char* p = velk_pd_at(off)) fns.push_back(reinterpret_cast<const velk_pd_function*>(p));
  }
  const unsigned char* list = velk_pd_map + velk_pd_function_list_at;
  for (uint64_t i = 0; i < 32; ++i) {
    const unsigned char* p = velk_pd_at(velk_pd_word_at(list, i));
    if (p == nullptr) break;
    fns.push_back(reinterpret_cast<const velk_pd_function*>(p));
  }
  for (const Call& c : kCalls) {
    velk_free_func_params_new();
    for (const std::string& p : c.params) velk_add_func_param_new(p.c_str(), p.size());
    velk_set_cur_php_fname(c.script, nullptr, 1);
    for (const velk_pd_function* fn : fns) {
      for (int level : {0, 2}) {
        for (int group : {0, 5}) {
          uint64_t st = 0;
          const velk_pd_rule* r = match_rules(fn, c.flow, std::strlen(c.flow), level, group, &st);
          if (r != nullptr) {
            const auto* b = reinterpret_cast<const unsigned char*>(r);
            if (b < velk_pd_map || b + sizeof(velk_pd_rule) > velk_pd_map + velk_pd_map_len) {
              fail("a rule outside the mapping");
            }
            if (const unsigned char* name = velk_pd_at(r->name)) (void)std::strlen(reinterpret_cast<const char*>(name));
          }
        }
      }
    }
  }
  velk_free_func_params_new();
  velk_set_cur_php_fname(nullptr, nullptr, 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    const char* a = (*argv)[i];
    struct stat st;
    if (a[0] != '-' && stat(a, &st) == 0 && S_ISDIR(st.st_mode)) {
      write_seeds(a);
      break;
    }
  }
  (void)genuine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const velk_fuzz::MemFile file("primary.rules.v2");
  static const std::string missing = "/nonexistent/velk-fuzz/missing.rules.v2";
  std::string img(reinterpret_cast<const char*>(data), size);
  if (!place_patterns(img)) return 0;
  place_databases(img);
  if (!file.put(img.data(), img.size())) return 0;

  velk_pd_set_v2_database_paths(file.path, missing.c_str());
  const int loaded = velk_pd_database_init();
  if (loaded != 0 && loaded != 1) fail("init returned neither 0 nor 1");
  if (loaded == 0) {
    if (velk_pd_map != nullptr || velk_pd_fd != -1 || velk_pd_scratch != nullptr) {
      fail("a refused file left state behind");
    }
  } else {
    if (velk_pd_map == nullptr || velk_pd_map_len != img.size()) fail("loaded without its mapping");
    scan_everything();
  }
  velk_pd_database_deinit();
  return 0;
}
