// libFuzzer harness for the exclude-list image loader,
// velk_load_exclude_list, and for the exclusion check that hands the image
// to PCRE (velk_check_exclude_list).
//
// The input is the file "pd-combined-compiled" itself. The options directory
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
