/*
 * Keeps two process-wide directory strings, the root and the set in use, and forms every path by
 * plain concatenation, which is why both must end in '/'. Replacing the root puts both strings on
 * it; resolving the live link then moves only the set directory. Neither step takes a lock, so no
 * path may be built meanwhile.
 */
#include "util/opts.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#ifndef VELK_OPTS_DIR_DEFAULT
#define VELK_OPTS_DIR_DEFAULT "/usr/share/velk-php-opts/"
#endif

char velk_opts_dir[VELK_PATH_MAX] = VELK_OPTS_DIR_DEFAULT;
char velk_set_dir[VELK_PATH_MAX] = VELK_OPTS_DIR_DEFAULT;

namespace {

int join(char* out, const char* dir, const char* rel) {
  int n = std::snprintf(out, VELK_PATH_MAX, "%s%s", dir, rel);
  // snprintf's count leaves out the terminator, so n == VELK_PATH_MAX already means a lost
  // character.
  if (n < 0 || n >= VELK_PATH_MAX) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

// A generation's name as the installer gives it: no '/', no leading '.'
// (so never "." or ".."), nothing a path could be bent with.
bool plain_name(const char* s, size_t n) {
  if (n == 0 || s[0] == '.') return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  }
  return true;
}

}  // namespace

int velk_opts_path(char* out, const char* rel) { return join(out, velk_set_dir, rel); }

int velk_root_path(char* out, const char* rel) { return join(out, velk_opts_dir, rel); }

void velk_resolve_set_dir() {
  // The root is the fallback for both early returns below.
  std::memcpy(velk_set_dir, velk_opts_dir, sizeof velk_set_dir);
  char link[VELK_PATH_MAX];
  if (velk_root_path(link, velk_live_link_rel) != 0) return;
  char target[VELK_PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n < 0) return;  // no link (or not a link): files lie in the root
  // sizeof counts the terminator, so prefix is 12: "generations/42" leaves the name "42", while
  // "generations/" alone and "generations/a/b" are refused.
  const size_t prefix = sizeof velk_generations_rel - 1;
  const size_t len = static_cast<size_t>(n);
  const bool generation = len > prefix && std::memcmp(target, velk_generations_rel, prefix) == 0 &&
                          plain_name(target + prefix, len - prefix);
  if (!generation) {
    join(velk_set_dir, velk_opts_dir, "current/");
    return;
  }
  target[len] = '/';
  target[len + 1] = '\0';
  // A failed join has emptied velk_set_dir, so the root is put back.
  if (join(velk_set_dir, velk_opts_dir, target) != 0)
    std::memcpy(velk_set_dir, velk_opts_dir, sizeof velk_set_dir);
}

void velk_set_opts_dir(const char* dir) {
  size_t n = std::strlen(dir);
  // The 2 covers an added '/' and the terminator; a longer dir leaves both directories unchanged.
  if (n + 2 > sizeof velk_opts_dir) return;
  std::memcpy(velk_opts_dir, dir, n);
  if (n == 0 || dir[n - 1] != '/') velk_opts_dir[n++] = '/';
  velk_opts_dir[n] = '\0';
  std::memcpy(velk_set_dir, velk_opts_dir, sizeof velk_set_dir);
}
