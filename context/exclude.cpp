// The exclude-list image loader (see exclude.h).

#include "context/exclude.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "util/file.h"
#include "util/opts.h"
#include "util/pcre_image.h"

pcre* velk_exclude_list = nullptr;
size_t velk_exclude_list_size = 0;
int64_t velk_exclude_list_mtime = 0;

namespace {

void drop_image() {
  std::free(velk_exclude_list);
  velk_exclude_list = nullptr;
  velk_exclude_list_size = 0;
}

}  // namespace

extern "C" {

VELK_API void velk_load_exclude_list(const char* /*text: not used by any check*/) {
  char path[VELK_PATH_MAX];
  if (velk_opts_path(path, velk_exclude_list_file) != 0) return;
  const velk::unique_file file{velk_fopen_regular(path)};
  if (file.get() == nullptr) return;
  struct stat st;
  if (fstat(fileno(file.get()), &st) != 0 || st.st_size <= 0) return;
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (mtime <= velk_exclude_list_mtime) return;
  // Recorded before reading: a failed load is retried only once the file
  // changes again.
  velk_exclude_list_mtime = mtime;

  drop_image();
  const size_t size = static_cast<size_t>(st.st_size);
  auto* image = static_cast<unsigned char*>(std::calloc(size, 1));
  if (image == nullptr) return;
  if (std::fread(image, 1, size, file.get()) != size || !velk_pcre_image_ok(image, size, nullptr)) {
    std::free(image);
    return;
  }
  velk_exclude_list = reinterpret_cast<pcre*>(image);
  velk_exclude_list_size = size;
}

VELK_API void velk_free_exclude_list(void) { drop_image(); }

}  // extern "C"
