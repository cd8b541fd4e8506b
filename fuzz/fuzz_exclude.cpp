// libFuzzer harness for the exclude-list image loader,
// velk_load_exclude_list, and for the exclusion check that hands the image
// to PCRE (velk_check_exclude_list).
//
// The compiled code of a pattern is the trust boundary: the library has no
// way to verify it, and the loader only checks the pattern's header against
// the file. So the harness does not fuzz raw bytes; it starts from real
// patterns compiled by the library and mutates only what the loader checks:
//   input byte 0      which pattern
//   then 4-byte ops   (field, value...) each one of
//       magic number, recorded size (set or moved by a small step), tables
//       address, highest back reference, or the file length (cut, or
//       grown by junk bytes after the whole image)
// The resulting image is the file "pd-combined-compiled". The options directory
// points at one temporary directory of the process; the file there is
// rewritten for every input and its modification time moved forward by a
// nanosecond-exact step, so the loader takes every input. Then:
//   - an image that was taken equals the input, with its recorded size;
//   - a second load with the file unchanged keeps the very same image;
//   - with an image, the exclusion check runs over a few call arguments
//     (absolute and relative paths, resolved against the current script).
// The image, the arguments and the current script are released after every
// input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pcre.h>

#include <vector>

#include "context/config.h"
#include "context/exclude.h"
#include "detection/detection.h"
#include "fuzz/fuzz_support.h"
#include "include/velk_engine.h"
#include "util/opts.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_exclude: %s\n", what);
  std::abort();
}

const char* const arguments[] = {"/var/www/uploads/shell.php", "uploads/../index.php", "/etc/passwd",
                                 "a", "/tmp/upload/x", "\xff\xfe"};

const char* const patterns[][2] = {
    {"^/tmp/upload/", ""},
    {"^(/var/www/[^/]+/uploads/|/tmp/|/dev/shm/)", ""},
    {"\\.(php[0-9]?|phtml)$", "i"},
    {"(?<dir>/[a-z]+)\\k<dir>", ""},
    {"(a)(b)?\\2\\1", ""},
    {"\\((?:[^()]|(?R))*\\)", ""},
    {"\\x{263a}.", "u"},
};
constexpr size_t kPatternCount = sizeof patterns / sizeof patterns[0];

// The library's in-memory form of pattern i.
const std::string& compiled(size_t i) {
  static std::vector<std::string> images;
  if (images.empty()) {
    for (const auto& p : patterns) {
      int options = 0;
      if (std::strchr(p[1], 'i') != nullptr) options |= PCRE_CASELESS;
      if (std::strchr(p[1], 'u') != nullptr) options |= PCRE_UTF8;
      const char* err = nullptr;
      int at = 0;
      pcre* re = pcre_compile(p[0], options, &err, &at, nullptr);
      if (re == nullptr) fail("a seed pattern does not compile");
      size_t n = 0;
      pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &n);
      images.emplace_back(reinterpret_cast<const char*>(re), n);
      pcre_free(re);
    }
  }
  return images[i];
}

void put32(std::string& b, size_t at, uint32_t v) {
  if (b.size() >= at + 4) std::memcpy(&b[at], &v, 4);
}
uint32_t get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  if (b.size() >= at + 4) std::memcpy(&v, &b[at], 4);
  return v;
}

// Offsets in the fixed head of a compiled pattern (64-bit PCRE 8).
constexpr size_t kMagicAt = 0;
constexpr size_t kSizeAt = 4;
constexpr size_t kBackrefAt = 32;
constexpr size_t kTablesAt = 48;

std::string mutated(const uint8_t* data, size_t size) {
  std::string img = compiled(size > 0 ? data[0] % kPatternCount : 0);
  // A cut image is refused only while its recorded size still covers the
  // code it lost; a size lowered to match a cut would hand the library a
  // pattern without the end of its code, which is compiled code changed, not
  // a header. So an image is either cut or has its size changed, never both.
  bool cut = false;
  bool resized = false;
  for (size_t at = 1; at + 4 <= size; at += 4) {
    const uint8_t op = data[at];
    const uint32_t v = static_cast<uint32_t>(data[at + 1]) | static_cast<uint32_t>(data[at + 2]) << 8 |
                       static_cast<uint32_t>(data[at + 3]) << 16;
    switch (op % 7) {
      case 0: put32(img, kMagicAt, get32(img, kMagicAt) ^ v); break;
      case 1:
        if (cut) break;
        put32(img, kSizeAt, get32(img, kSizeAt) + static_cast<int8_t>(data[at + 1]));
        resized = true;
        break;
      case 2:
        if (cut) break;
        put32(img, kSizeAt, v);
        resized = true;
        break;
      case 3: put32(img, kTablesAt, v); break;
      case 4: if (img.size() >= kBackrefAt + 2) std::memcpy(&img[kBackrefAt], &data[at + 1], 2); break;
      case 5:
        if (resized) break;
        img.resize(img.size() > (v & 0xff) ? img.size() - (v & 0xff) : 0);
        cut = true;
        break;
      default:
        // Junk after the whole image; never after a cut, which would put
        // junk in place of compiled code.
        if (!cut) img.append(reinterpret_cast<const char*>(data + at + 1), 3);
        break;
    }
  }
  return img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  const std::string image = mutated(input, input_size);
  const auto* data = reinterpret_cast<const uint8_t*>(image.data());
  const size_t size = image.size();
  static const velk_fuzz::TempFile file(velk_exclude_list_file);
  static bool opts_set = false;
  if (!opts_set) {
    velk_set_opts_dir(file.dir.c_str());
    opts_set = true;
  }
  // Strictly later than every time taken before in this process.
  static int64_t mtime_ns = 1700000000LL * 1000000000;
  mtime_ns += 1;
  const timespec times[2] = {{mtime_ns / 1000000000, mtime_ns % 1000000000},
                             {mtime_ns / 1000000000, mtime_ns % 1000000000}};
  file.put(data, size, times);

  velk_load_exclude_list(nullptr);
  if (velk_exclude_list != nullptr) {
    if (velk_exclude_list_size != size || std::memcmp(velk_exclude_list, data, size) != 0)
      fail("the image differs from the file");
  } else if (velk_exclude_list_size != 0) {
    fail("a size is recorded without an image");
  }
  if (size > 0 && velk_exclude_list_mtime != mtime_ns) fail("the file's time was not recorded");

  const pcre* taken = velk_exclude_list;
  velk_load_exclude_list("unchanged");
  if (velk_exclude_list != taken) fail("an unchanged file was taken again");

  if (velk_exclude_list != nullptr) {
    velk_set_exclude_list_opt(1);
    velk_set_cur_php_fname("/var/www/index.php", nullptr, 1);
    for (const char* arg : arguments) (void)velk_add_func_param_new(arg, std::strlen(arg));
    (void)velk_check_exclude_list();
    velk_free_func_params_new();
    velk_set_cur_php_fname(nullptr, nullptr, 1);
  }

  velk_free_exclude_list();
  return 0;
}
