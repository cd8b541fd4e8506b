#include "util/opts.h"

#include <cstdio>
#include <cstring>

#ifndef VELK_OPTS_DIR_DEFAULT
#define VELK_OPTS_DIR_DEFAULT "/usr/share/velk-php-opts/"
#endif

char velk_opts_dir[VELK_PATH_MAX] = VELK_OPTS_DIR_DEFAULT;

int velk_opts_path(char* out, const char* rel) {
  int n = std::snprintf(out, VELK_PATH_MAX, "%s%s", velk_opts_dir, rel);
  if (n < 0 || n >= VELK_PATH_MAX) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

void velk_set_opts_dir(const char* dir) {
  size_t n = std::strlen(dir);
  if (n + 2 > sizeof velk_opts_dir) return;
  std::memcpy(velk_opts_dir, dir, n);
  if (n == 0 || dir[n - 1] != '/') velk_opts_dir[n++] = '/';
  velk_opts_dir[n] = '\0';
}
