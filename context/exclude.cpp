// The exclude-list image loader (see exclude.h).

#include "context/exclude.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "util/file.h"
#include "util/opts.h"

pcre* velk_exclude_list = nullptr;
size_t velk_exclude_list_size = 0;
int64_t velk_exclude_list_mtime = 0;

namespace {

// The fixed part of a compiled pattern as the library lays it out on a 64-bit
// host; pcre_fullinfo reads its recorded size from there.
constexpr size_t compiled_header_size = 64;

bool image_is_pattern(const unsigned char* image, size_t size) {
  if (size < compiled_header_size) return false;
  size_t recorded = 0;
  // Fails on a wrong magic number, the other byte order or another mode.
  if (pcre_fullinfo(reinterpret_cast<const pcre*>(image), nullptr, PCRE_INFO_SIZE, &recorded) != 0)
    return false;
  return recorded >= compiled_header_size && recorded <= size;
}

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
  struct stat st;
  if (stat(path, &st) != 0 || st.st_size <= 0) return;
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (mtime <= velk_exclude_list_mtime) return;
  // Recorded before reading: a failed load is retried only once the file
  // changes again.
  velk_exclude_list_mtime = mtime;

  drop_image();
  const size_t size = static_cast<size_t>(st.st_size);
  auto* image = static_cast<unsigned char*>(std::calloc(size, 1));
  if (image == nullptr) return;
  const velk::file_closer file{std::fopen(path, "rb")};
  if (file.f == nullptr || std::fread(image, 1, size, file.f) != size || !image_is_pattern(image, size)) {
    std::free(image);
    return;
  }
  velk_exclude_list = reinterpret_cast<pcre*>(image);
  velk_exclude_list_size = size;
}

VELK_API void velk_free_exclude_list(void) { drop_image(); }

}  // extern "C"
