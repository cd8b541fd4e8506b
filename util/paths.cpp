// Textual path resolution and the two resolvers built on it.

#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/util.h"

namespace {

// Copies at most size-1 bytes of the text src into out and terminates it.
void copy_cut(char* out, size_t size, const char* src) {
  size_t n = std::strlen(src);
  if (n > size - 1) n = size - 1;
  std::memmove(out, src, n);
  out[n] = '\0';
}

// The normalised form of path against base into out (VELK_PATH_MAX bytes),
// before it is copied to the caller's buffer. False when base or the joined
// text cannot be normalised.
bool build_local(const char* path, const char* base, char* out) {
  if (path[0] == '/') {
    if (velk_resolve_path(path, out) == nullptr) copy_cut(out, VELK_PATH_MAX, path);
    return true;
  }
  char joined[VELK_PATH_MAX];
  if (velk_resolve_path(base, joined) == nullptr) return false;
  size_t n = std::strlen(joined);
  if (n > 0 && n < velk_path_chars) {
    joined[n++] = '/';
    size_t len = std::strlen(path);
    if (len > velk_path_chars - n) len = velk_path_chars - n;
    std::memcpy(joined + n, path, len);
    joined[n + len] = '\0';
  } else if (n == 0) {
    copy_cut(joined, sizeof joined, path);
  }
  return velk_resolve_path(joined, out) != nullptr;
}

}  // namespace

extern "C" {

// One pass over the input; only a slash starts special handling. The output
// length is checked before every byte, so out never holds more than 4095
// characters, even for a moment.
VELK_API char* velk_resolve_path(const char* path, char* out) {
  if (out == nullptr) return nullptr;
  out[0] = '\0';
  if (path == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; path[i] != '\0'; ++i) {
    const char c = path[i];
    if (c == '/') {
      const char n1 = path[i + 1];
      if (n1 == '/') continue;          // a run of slashes becomes one
      if (n1 == '\0' && o > 0) break;   // a trailing slash is dropped
      if (n1 == '.' && path[i + 2] == '/') {
        ++i;                            // "/./": the next slash is handled next
        continue;
      }
      if (n1 == '.' && path[i + 2] == '.' && path[i + 3] == '/') {
        // "/../": back to the last slash written, that slash included.
        while (o > 0 && out[o - 1] != '/') --o;
        if (o > 0) --o;
        i += 2;
        continue;
      }
    }
    if (o >= velk_path_chars) {
      out[0] = '\0';
      return nullptr;
    }
    out[o++] = c;
  }
  out[o] = '\0';
  return out;
}

VELK_API char* velk_realpath_local(const char* path, const char* base, char* out, size_t size) {
  if (out == nullptr || size == 0) return nullptr;
  out[0] = '\0';
  if (path == nullptr || base == nullptr) return nullptr;
  char resolved[VELK_PATH_MAX];
  if (!build_local(path, base, resolved)) return nullptr;
  copy_cut(out, size, resolved);
  return out;
}

VELK_API int velk_translate_to_real_path(const char* path, const char* base, char* out, size_t size) {
  if (out == nullptr || size == 0) return 1;
  out[0] = '\0';
  if (path == nullptr || base == nullptr) return 1;
  char resolved[VELK_PATH_MAX];
  if (!build_local(path, base, resolved)) return 1;
  copy_cut(out, size, resolved);
  // The system is asked about the whole normalised path, not about the copy
  // in out: cut by a small size, that copy could name another file.
  // realpath writes up to PATH_MAX bytes, which need not fit out.
  char canonical[PATH_MAX];
  if (realpath(resolved, canonical) == nullptr) return 1;
  copy_cut(out, size, canonical);
  return 0;
}

}  // extern "C"
