// Per-request path facts (see path_facts.h).

#include "context/path_facts.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "include/velk/util.h"

namespace velk {

uint64_t text_table::hash_of(const char* key, size_t len) {
  // Eight bytes at a time, multiplied and folded: paths are short and the
  // probes are bounded, so a plain hash serves; 0 is kept for "empty".
  uint64_t h = 0x9e3779b97f4a7c15ull ^ len;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, key + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, key + i, len - i);
  h = (h ^ tail) * 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 29;
  return h != 0 ? h : 1;
}

const char* text_table::find(const char* key, size_t key_len, size_t* value_len) const {
  if (key_len > kMaxEntry) return nullptr;
  const uint64_t h = hash_of(key, key_len);
  for (uint32_t p = 0; p < kProbes; ++p) {
    const slot& s = slots_[(h + p) & (kSlots - 1)];
    if (s.generation != generation_) return nullptr;  // an empty slot ends the chain
    if (s.hash == h && s.key_len == key_len && std::memcmp(arena_ + s.at, key, key_len) == 0) {
      *value_len = s.value_len;
      return arena_ + s.at + s.key_len;
    }
  }
  return nullptr;
}

bool text_table::add(const char* key, size_t key_len, const char* value, size_t value_len) {
  if (key_len + value_len > kMaxEntry || full()) return false;
  const uint64_t h = hash_of(key, key_len);
  for (uint32_t p = 0; p < kProbes; ++p) {
    slot& s = slots_[(h + p) & (kSlots - 1)];
    if (s.generation == generation_) continue;
    s.hash = h;
    s.generation = generation_;
    s.at = used_;
    s.key_len = static_cast<uint16_t>(key_len);
    s.value_len = static_cast<uint16_t>(value_len);
    std::memcpy(arena_ + used_, key, key_len);
    std::memcpy(arena_ + used_ + key_len, value, value_len);
    used_ += static_cast<uint32_t>(key_len + value_len);
    ++count_;
    return true;
  }
  return false;
}

bool text_table::set(const char* key, size_t key_len, const char* value, size_t value_len) {
  if (key_len > kMaxEntry) return false;
  const uint64_t h = hash_of(key, key_len);
  for (uint32_t p = 0; p < kProbes; ++p) {
    slot& s = slots_[(h + p) & (kSlots - 1)];
    if (s.generation != generation_) break;
    if (s.hash == h && s.key_len == key_len && std::memcmp(arena_ + s.at, key, key_len) == 0) {
      const uint32_t old_len = s.value_len;
      if (old_len == value_len && std::memcmp(arena_ + s.at + key_len, value, value_len) == 0) return true;
      // A new copy of the entry; the old bytes stay unused until the table
      // is emptied.
      if (key_len + value_len > kMaxEntry || used_ + kMaxEntry > kArena) return false;
      std::memcpy(arena_ + used_, key, key_len);
      std::memcpy(arena_ + used_ + key_len, value, value_len);
      s.at = used_;
      s.value_len = static_cast<uint16_t>(value_len);
      used_ += static_cast<uint32_t>(key_len + value_len);
      return true;
    }
  }
  return add(key, key_len, value, value_len);
}

}  // namespace velk

namespace {

velk::text_table request_paths;

void copy_cut(char* out, size_t size, const char* src, size_t n) {
  if (n > size - 1) n = size - 1;
  std::memmove(out, src, n);
  out[n] = '\0';
}

// A text that velk_resolve_path leaves as it is and that names no "." or
// ".." component: its canonical form depends on links alone.
bool clean_absolute(const char* path, size_t len) {
  if (len == 0 || len >= VELK_PATH_MAX || path[0] != '/') return false;
  for (size_t i = 0; i < len; ++i) {
    if (path[i] != '/') continue;
    if (i + 1 == len) return len == 1;          // a trailing slash
    if (path[i + 1] == '/') return false;       // a run of slashes
    if (path[i + 1] == '.') {
      const size_t rest = len - (i + 1);
      if (rest == 1 || path[i + 2] == '/') return false;                                  // "."
      if (path[i + 2] == '.' && (rest == 2 || path[i + 3] == '/')) return false;          // ".."
    }
  }
  return true;
}

}  // namespace

int velk_real_path_for_request(const char* path, const char* base, char* out, size_t size) {
  if (out == nullptr || size == 0) return 1;
  out[0] = '\0';
  if (path == nullptr || base == nullptr) return 1;
  char normal_buf[VELK_PATH_MAX];
  const char* normal = path;
  size_t normal_len = strnlen(path, VELK_PATH_MAX);
  // A clean absolute path is its own normal form (the common include
  // argument); anything else is normalised against the base first.
  if (!clean_absolute(path, normal_len)) {
    if (velk_realpath_local(path, base, normal_buf, sizeof normal_buf) == nullptr) return 1;
    normal = normal_buf;
    normal_len = std::strlen(normal_buf);
  }
  copy_cut(out, size, normal, normal_len);

  size_t known_len = 0;
  if (const char* known = request_paths.find(normal, normal_len, &known_len)) {
    copy_cut(out, size, known, known_len);
    return 0;
  }
  // realpath writes up to PATH_MAX bytes, which need not fit out. A path
  // that does not resolve is not kept: the request may create the file
  // (write, then include it), and the check of the include must see it.
  char canonical[PATH_MAX];
  if (realpath(normal, canonical) == nullptr) return 1;
  const size_t canonical_len = std::strlen(canonical);
  request_paths.add(normal, normal_len, canonical, canonical_len);
  copy_cut(out, size, canonical, canonical_len);
  return 0;
}

void velk_path_facts_clear() { request_paths.clear(); }

extern "C" {

VELK_API int32_t velk_note_real_path(const char* path, const char* real) {
  if (path == nullptr || real == nullptr) return 0;
  const size_t len = strnlen(path, VELK_PATH_MAX);
  const size_t real_len = strnlen(real, VELK_PATH_MAX);
  if (!clean_absolute(path, len) || real_len == 0 || real_len >= VELK_PATH_MAX || real[0] != '/') return 0;
  // The host's answer is the latest: it replaces an earlier one (a link the
  // request changed since).
  return request_paths.set(path, len, real, real_len) ? 1 : 0;
}

}  // extern "C"
