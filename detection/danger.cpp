// Danger marks: a malware scanner outside the engine marks a file by placing,
// in one mark directory, an entry named by the lowercase hexadecimal SHA-256
// of the file's absolute path. The directory stays open, so a lookup is one
// or two metadata queries relative to it and never a directory scan; the
// marked file itself is never opened.
#include <fcntl.h>
#include <libgen.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "detection/detection.h"
#include "include/velk/util.h"

const char* velk_malware_dir_path = nullptr;
int velk_malware_dir_fd = -1;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kDigestTextLen = 2 * SHA256_DIGEST_LENGTH;

// True when an entry named by the digest of path exists in the mark
// directory. Links inside the mark directory are followed, so a dangling
// link there does not count.
bool mark_exists(int dir_fd, const char* path) {
  char name[kDigestTextLen + 1];
  velk_make_sha256_ex(path, std::strlen(path), name);
  name[kDigestTextLen] = '\0';
  struct stat st;
  return fstatat(dir_fd, name, &st, 0) == 0;
}

}  // namespace

void velk_set_malware_directory_config(const char* path) {
  velk_malware_dir_path = path;
  if (velk_malware_dir_fd >= 0) {
    close(velk_malware_dir_fd);
    velk_malware_dir_fd = -1;
  }
  if (path == nullptr || path[0] == '\0') return;
  // O_CLOEXEC: the descriptor belongs to the engine, not to programs the
  // PHP worker may start.
  velk_malware_dir_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int velk_check_if_file_marked_as_danger(const char* path, const char* reference, int dir_fd) {
  if (dir_fd < 0 || path == nullptr) return 0;
  // A path that does not fit a path buffer names no file the system would
  // open; cutting it would hash another path.
  if (strnlen(path, VELK_PATH_MAX) >= VELK_PATH_MAX) return 0;

  // Base directory: the directory part of the reference, as dirname(3)
  // gives it, from at most VELK_PATH_MAX - 1 of its characters.
  char ref[VELK_PATH_MAX] = {};
  if (reference != nullptr) std::strncpy(ref, reference, sizeof ref - 1);
  const char* base = dirname(ref);

  char resolved[VELK_PATH_MAX] = {};
  if (velk_realpath_local(path, base, resolved, sizeof resolved) == nullptr) return 0;
  if (mark_exists(dir_fd, resolved)) return 1;

  // Not marked itself: a symbolic link is judged by its target, one level
  // deep, so a link cannot hide a marked file and a loop cannot hold us.
  struct stat st;
  if (lstat(resolved, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
  char target[VELK_PATH_MAX];
  ssize_t n = readlink(resolved, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';

  if (target[0] == '/') return mark_exists(dir_fd, target) ? 1 : 0;  // hashed as read

  // A relative target lives in the link's directory.
  char link_dir[VELK_PATH_MAX];
  std::memcpy(link_dir, resolved, sizeof link_dir);
  char* slash = std::strrchr(link_dir, '/');
  if (slash != nullptr) *slash = '\0';
  if (slash == nullptr || link_dir[0] == '\0') std::strcpy(link_dir, "/");
  char candidate[VELK_PATH_MAX] = {};
  if (velk_realpath_local(target, link_dir, candidate, sizeof candidate) == nullptr) return 0;
  return mark_exists(dir_fd, candidate) ? 1 : 0;
}

void velk_make_sha256_ex(const void* data, size_t len, char* out) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const unsigned char*>(data), len, digest);
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHexDigits[digest[i] >> 4];
    out[2 * i + 1] = kHexDigits[digest[i] & 0xf];
  }
}

int velk_hex(uint64_t value, char* out) {
  if (value == 0) {
    out[0] = '\0';
    return 0;
  }
  int bits = 64 - __builtin_clzll(value);
  int digits = (bits + 3) / 4;
  for (int i = 0; i < digits; ++i) out[i] = kHexDigits[(value >> (4 * (digits - 1 - i))) & 0xf];
  out[digits] = '\0';
  return digits;
}
