// Writes the starting corpora of the file-reader harnesses with the
// project's rule writers: one folder per harness under the given directory
// (fuzz_whitelist/, fuzz_config/, fuzz_exclude/, fuzz_rule_files/, fuzz_inputs/,
// fuzz_byte_order/, fuzz_calls/), one file per seed. Seeds
// are well-formed files and the damaged shapes the readers must refuse or
// cut short, so that fuzzing starts from every branch of each format.
//
//   velk_fuzz_write_seeds OUT_DIR
//
// Exits 0, or 1 with a message when a seed cannot be written.


#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "rulewriter/config_writer.h"
#include "rulewriter/whitelist_writer.h"

namespace {

namespace fs = std::filesystem;
using velk::rw::WlFileOptions;
using velk::rw::WlRecord;

struct Corpus {
  fs::path dir;
  int written = 0;

  Corpus(const fs::path& root, const char* harness) : dir(root / harness) { fs::create_directories(dir); }

  void add(const std::string& name, const std::string& bytes) {
    velk::rw::write_bytes_file((dir / ("seed-" + name)).string(), bytes);
    ++written;
  }
};

void whitelist_seeds(Corpus& c) {
  using velk::rw::whitelist_v3_bytes;
  using velk::rw::whitelist_v4_bytes;
  // Version 3: a script entry and the global entry; an all-zero entry; a
  // second empty-named record; a file of the wrong size; a cut name.
  c.add("v3-script-and-global", whitelist_v3_bytes({WlRecord("index.php", {5, 0, 9}), WlRecord("", {7})}));
  c.add("v3-all-zero", whitelist_v3_bytes({WlRecord("/var/www/admin.php")}));
  c.add("v3-two-globals",
        whitelist_v3_bytes({WlRecord("", {3, 1}), WlRecord("", {4}), WlRecord("a.php", {1, 2, 3, 4, 5, 6, 7, 8})}));
  c.add("v3-mis-sized", whitelist_v3_bytes({WlRecord("index.php", {1})}, WlFileOptions().with_trailing("xy")));
  c.add("v3-unterminated", whitelist_v3_bytes({WlRecord("x.php", {1}).unterminated(), WlRecord("y.php", {2})}));
  std::vector<uint32_t> full;
  for (uint32_t i = 1; i <= 32; ++i) full.push_back(i * 1000003u);
  c.add("v3-full", whitelist_v3_bytes({WlRecord("full.php", full)}));

  // Version 4: entries of every count, unaligned ids, the global entry, a
  // later record for the same name, damage at the end.
  c.add("v4-mixed", whitelist_v4_bytes({WlRecord("index.php", {5, 0, 9}), WlRecord("", {7}),
                                        WlRecord("none.php"), WlRecord("ab.php", {0, 4}),
                                        WlRecord("index.php", {11})}));
  c.add("v4-count-past-end", whitelist_v4_bytes({WlRecord("a.php", {1}), WlRecord("b.php", {2}).with_count(9)}));
  c.add("v4-truncated", whitelist_v4_bytes({WlRecord("a.php", {1, 2, 3}), WlRecord("b.php", {4, 5})},
                                           WlFileOptions().truncated_to(30)));
  c.add("v4-last-count-zero", whitelist_v4_bytes({WlRecord("a.php", {1}), WlRecord("z.php")}));
  c.add("v4-unterminated", whitelist_v4_bytes({WlRecord("a.php", {1}).unterminated(), WlRecord("b.php", {2})}));
  c.add("v4-wide-name-field",
        whitelist_v4_bytes({WlRecord("a.php", {1}).with_name_field_len(40), WlRecord("b", {2, 3})}));
  c.add("v4-max-ids", whitelist_v4_bytes({WlRecord("many.php", std::vector<uint32_t>(255, 42))}));
  // Exactly the static buffer's size: the reader moves to a heap buffer.
  c.add("v4-heap-buffer", whitelist_v4_bytes({WlRecord("index.php", {5, 9}), WlRecord("", {7})},
                                             WlFileOptions().padded_to(100000)));
  c.add("v5", whitelist_v4_bytes({WlRecord("index.php", {5})}, WlFileOptions().with_api_ver(5)));
  c.add("short", std::string("\x04\x00\x00", 3));
}

void config_seeds(Corpus& c) {
  const auto text = [](const std::vector<std::string>& lines) {
    std::string t;
    for (const std::string& l : lines) t += l + "\n";
    return t;
  };
  c.add("basic", text({"  key  =  some value  ", "key=other", "no equals here", "", "#comment=kept",
                       "=empty key", "empty value=", "a=b=c"}));
  c.add("white-space", text({"\tk\v=\f v \r", " = ", "k2=\r"}));
  c.add("nul-byte", text({std::string("nul=before\0after", 16), "next=1"}));
  c.add("env-values", text({"ok=abc-1_X", "dotted=a.b", "slash=/x", "space=a b", "plain=Value9"}));
  c.add("no-final-line-end", "last=value");
  // A line longer than one piece: read as a piece and its rest.
  c.add("long-line", text({"long=" + std::string(30005, 'v') + "=tail", "after=1"}));
  // The file format writer itself, for one file written the project's way.
  const fs::path via_writer = c.dir / "seed-writer";
  velk::rw::write_config_file(via_writer.string(), {"malware_dir = /var/lib/marks", "debug=1"});
  ++c.written;
}

// The exclude-list harness takes a pattern index and header mutations
// (see fuzz/fuzz_exclude.cpp): each pattern untouched, and a few of the
// shapes the loader must refuse.
void exclude_seeds(Corpus& c) {
  for (int i = 0; i < 7; ++i) c.add("pattern-" + std::to_string(i), std::string(1, static_cast<char>(i)));
  c.add("cut", std::string("\x00\x05\x01\x00\x00", 5));
  c.add("grown", std::string("\x01\x06" "abc", 5));
  c.add("size-below-head", std::string("\x02\x02\x20\x00\x00", 5));
  c.add("tables", std::string("\x03\x03\x01\x00\x00", 5));
  c.add("backref", std::string("\x04\x04\x09\x00\x00", 5));
  c.add("magic", std::string("\x05\x00\x01\x00\x00", 5));
}

// The harnesses that start from a real installation take damage or call
// operations as input (see each harness): an input for every file and form,
// undamaged and with the stale pointers moved away.
void installation_seeds(Corpus& files, Corpus& order, Corpus& calls) {
  for (char which = 0; which < 3; ++which) {
    files.add("intact-" + std::to_string(which), std::string(1, which));
    files.add("stale-" + std::to_string(which), std::string{which, 5, 0, 0, 0});
    files.add("dropped-" + std::to_string(which), std::string{which, 5, 0, 0, 0, 0, 3, 0, 0});
  }
  order.add("untouched", "");
  order.add("foreign", std::string{0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0});
  order.add("tables", std::string{1, 0, 1, 0});
  const std::string round = std::string{0, 12} + "/var/www/a.p" + std::string{1, 4} + "/bin" +
                            std::string{3, 7} + "HOST=x1" + std::string{4, 1, 0, 3, 4} + "s|f|" +
                            std::string{5, 0, 3} + std::string{6, 1, 2} + "e|" + std::string{7, 's', '0', '4'} +
                            std::string{8, 0, 4} + "s|f|" + std::string{8, 2, 2} + "e|";
  calls.add("region", std::string(1, 0) + round);
  calls.add("flat", std::string(1, 1) + round);
}

}  // namespace

// The inputs harness (fuzz/fuzz_inputs.cpp): kinds, split point, inputs
// separated by 0xFF, then the argument; one seed per shape test.
void inputs_seeds(Corpus& c) {
  const std::string sep(1, '\xff');
  c.add("shell", std::string("\x02\x40") + "x;id" + sep + "host" + "ping x;id");
  c.add("path-object-code", std::string("\x1c\x60") + "../etc" + sep + "O:1:\"A\"" + sep + "<?php x" +
                                "pages/../etc O:1:\"A\":0:{} <?php x");
  c.add("json-eval", std::string("\x88\x50") + "{\"a\": \"b\\u003bc()\"}" + "return b;c();");
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 1;
  }
  try {
    const fs::path root = argv[1];
    Corpus wl(root, "fuzz_whitelist");
    whitelist_seeds(wl);
    Corpus cfg(root, "fuzz_config");
    config_seeds(cfg);
    Corpus ex(root, "fuzz_exclude");
    exclude_seeds(ex);
    Corpus files(root, "fuzz_rule_files");
    Corpus order(root, "fuzz_byte_order");
    Corpus calls(root, "fuzz_calls");
    installation_seeds(files, order, calls);
    Corpus inputs(root, "fuzz_inputs");
    inputs_seeds(inputs);
    std::printf("seeds: %d whitelist, %d config, %d exclude, %d rule files, %d byte order, %d calls, %d inputs in %s\n",
                wl.written, cfg.written, ex.written, files.written, order.written, calls.written, inputs.written,
                root.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
