// Rules white-list file: reading, echo, release and the white-list test
// (layout and invariants in whitelist.h).

#include "ruledb/whitelist.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "containers/containers.h"
#include "context/script.h"
#include "include/velk/script.h"
#include "ruledb/ruledb.h"
#include "util/bytes.h"
#include "util/file.h"

namespace {

// The static file buffer. Aligned like a heap block, so that the ids of a
// version-3 file (at offsets 4104 + k·4228) are aligned in both.
alignas(16) unsigned char wl_static_area[velk_wl_static_capacity];

void* wl_default_alloc(size_t size) { return std::malloc(size); }

// ---- Echo ------------------------------------------------------------------

// Writes nothing when fd is negative (the plain reader and the loader).
struct echo {
  int fd;

  template <class... A>
  void line(const char* format, A... args) const {
    if (fd >= 0) dprintf(fd, format, args...);
  }

  // The padding line tells whether the first id of an entry lies at an
  // address that is a multiple of 4, as the file format's users expect.
  void padding(const unsigned char* first_id) const {
    const void* p = first_id;
    if (reinterpret_cast<uintptr_t>(first_id) % 4 == 0)
      line("# rules padding ok [%p]\n", p);
    else
      line("# rules bad padding warning [%p]\n", p);
  }
};

// ---- Storing ----------------------------------------------------------------

uint32_t id_at(const unsigned char* ids, size_t i) {
  return velk::load_le<uint32_t>(ids + i * velk_wl_id_size);
}

bool any_nonzero(const unsigned char* ids, size_t k) {
  for (size_t i = 0; i < k; ++i)
    if (id_at(ids, i) != 0) return true;
  return false;
}

void sort_ids(unsigned char* ids, size_t k) { std::qsort(ids, k, velk_wl_id_size, velk_wl_item_comp); }

// Files an entry: the first empty-named record with a non-zero id becomes
// the global entry (and is not put into the map); every other record goes
// into the map under its name, a later record replacing an earlier one.
void store(velk_map_ptr* map, const char* name, unsigned char* entry, unsigned char* ids,
           size_t k, bool nonzero) {
  if (name[0] == '\0' && velk_wl_global == nullptr && nonzero) {
    sort_ids(ids, k);
    velk_wl_global = entry;
    return;
  }
  if (nonzero) sort_ids(ids, k);
  // Out of memory: the record is dropped, like any failure here, silently.
  if (map != nullptr) (void)velk::map_put(*map, name, static_cast<void*>(entry));
}

// ---- Version 3 ---------------------------------------------------------------

void read_v3(velk_map_ptr* map, unsigned char* data, size_t len, const echo& out) {
  constexpr size_t rec_size = sizeof(velk_wl_v3_record);
  if (len <= sizeof(velk_wl_file_header) || (len - sizeof(velk_wl_file_header)) % rec_size != 0) return;
  for (size_t off = sizeof(velk_wl_file_header); off + rec_size <= len; off += rec_size) {
    unsigned char* rec = data + off;
    const char* name = reinterpret_cast<const char*>(rec + offsetof(velk_wl_v3_record, name));
    unsigned char* ids = rec + offsetof(velk_wl_v3_record, ids);
    if (std::memchr(name, '\0', velk_wl_v3_name_size) == nullptr) continue;  // skipped, see header

    const bool nonzero = any_nonzero(ids, velk_wl_v3_id_count);
    if (!nonzero) {
      out.line("\"%s\": []\n", name);
    } else {
      out.line("\"%s\":\n", name);
      out.padding(ids);
      for (size_t i = 0; i < velk_wl_v3_id_count; ++i)
        if (id_at(ids, i) != 0) out.line("- %u\n", id_at(ids, i));
    }
    store(map, name, ids, ids, velk_wl_v3_id_count, nonzero);
  }
}

// ---- Version 4 ---------------------------------------------------------------

void read_v4(velk_map_ptr* map, unsigned char* data, size_t len, const echo& out) {
  size_t pos = sizeof(velk_wl_file_header);
  for (;;) {
    const size_t name_pos = pos + sizeof(velk_wl_v4_head);
    if (name_pos >= len) break;
    const size_t name_len = velk::load_le<uint16_t>(data + pos + offsetof(velk_wl_v4_head, name_len));
    const size_t count_pos = name_pos + name_len;
    if (count_pos >= len) break;
    const size_t ids_pos = count_pos + velk_wl_v4_count_size;
    if (ids_pos >= len) break;
    const size_t n = data[count_pos];
    const size_t end = ids_pos + n * velk_wl_id_size;
    if (end > len) break;
    pos = end;

    const char* name = reinterpret_cast<const char*>(data + name_pos);
    if (std::memchr(name, '\0', name_len) == nullptr) continue;  // skipped, see header
    unsigned char* entry = data + count_pos;
    unsigned char* ids = data + ids_pos;

    const bool nonzero = any_nonzero(ids, n);
    if (n == 0) {
      out.line("\"%s\": []\n", name);
    } else {
      out.line("\"%s\":\n", name);
      out.padding(ids);
      for (size_t i = 0; i < n; ++i) out.line("- %u\n", id_at(ids, i));
    }
    store(map, name, entry, ids, n, nonzero);
  }
}

// ---- White-list test ----------------------------------------------------------

// Binary search over k ids sorted largest first.
bool find_desc(const unsigned char* ids, size_t k, uint32_t id) {
  size_t lo = 0, hi = k;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const uint32_t item = id_at(ids, mid);
    if (id < item)
      lo = mid + 1;
    else if (id == item)
      return true;
    else
      hi = mid;
  }
  return false;
}

// A script entry chosen before a read stays in effect across it, as it would
// had the read left it alone: it now names the current script's record of
// the file just read (none when that file has no record of the script), so
// a reload of the rules keeps the script's white-list without keeping a
// pointer into overwritten bytes.
void reselect_script_entry(velk_map_ptr* map) {
  void* entry = nullptr;
  // The map may lie inside a rule region: its value is read with memcpy.
  if (map != nullptr && velk::map_load(*map, velk_cur_php_fname, &entry))
    velk_cur_script_wl = static_cast<const unsigned char*>(entry);
}

}  // namespace

unsigned char* velk_wl_buffer = wl_static_area;
size_t velk_wl_capacity = velk_wl_static_capacity;
uint32_t velk_wl_api_ver = velk_wl_version_3;
const unsigned char* velk_wl_global = nullptr;
void* (*velk_wl_alloc)(size_t size) = wl_default_alloc;

bool velk_wl_buffer_is_static() { return velk_wl_buffer == wl_static_area; }

extern "C" {

VELK_API const unsigned char* velk_cur_script_wl = nullptr;

VELK_API int velk_wl_item_comp(const void* a, const void* b) {
  const uint32_t x = velk::load_le<uint32_t>(a);
  const uint32_t y = velk::load_le<uint32_t>(b);
  if (x < y) return 1;
  if (x > y) return -1;
  return 0;
}

VELK_API void velk_read_whitelist_from_file2(velk_map_ptr* map, const char* path, int fd) {
  if (path == nullptr) return;
  const velk::unique_file file{velk_fopen_regular(path)};
  if (file.get() == nullptr) return;
  const echo out{fd};
  out.line("---\n");

  struct stat st;
  if (fstat(fileno(file.get()), &st) != 0 || st.st_size < 0) return;
  const size_t size = static_cast<size_t>(st.st_size);

  if (size >= velk_wl_capacity) {
    // Allocate first: on failure the old buffer and every entry in it stay.
    // Like a failed stat, this ends the echo without its closing line.
    auto* grown = static_cast<unsigned char*>(velk_wl_alloc(size));
    if (grown == nullptr) return;
    if (!velk_wl_buffer_is_static()) std::free(velk_wl_buffer);
    velk_wl_buffer = grown;
    velk_wl_capacity = size;
    velk_wl_global = nullptr;
    velk_cur_script_wl = nullptr;
  }

  // Only what was read is parsed: a file that shrank since fstat leaves the
  // rest of the buffer holding an earlier file's bytes. Fewer than the four
  // version bytes is read as an empty file.
  const size_t len = size > 0 ? std::fread(velk_wl_buffer, 1, size, file.get()) : 0;
  if (len >= sizeof(velk_wl_file_header)) {
    // Both pointed into the former content.
    const bool had_script_entry = velk_cur_script_wl != nullptr;
    velk_wl_global = nullptr;
    velk_cur_script_wl = nullptr;
    velk_wl_api_ver = velk::load_le<uint32_t>(velk_wl_buffer + offsetof(velk_wl_file_header, api_ver));
    out.line("# API_VER: %u\n", velk_wl_api_ver);
    if (velk_wl_api_ver == velk_wl_version_3)
      read_v3(map, velk_wl_buffer, len, out);
    else if (velk_wl_api_ver == velk_wl_version_4)
      read_v4(map, velk_wl_buffer, len, out);
    if (had_script_entry) reselect_script_entry(map);
  }
  out.line("...\n");
}

VELK_API void velk_read_whitelist_from_file(velk_map_ptr* map, const char* path) {
  velk_read_whitelist_from_file2(map, path, -1);
}

VELK_API void velk_free_rules_whitelist(velk_map_ptr* map) {
  if (map == nullptr) return;
  // The global entry is forgotten even when the map never held a node: a file
  // whose only record is the global one leaves the map all zero.
  velk_wl_global = nullptr;
  // Values point into the file buffer and own nothing, so releasing every
  // node at once leaves the same state as removing the keys one by one.
  velk::map_clear(*map);
}

VELK_API void velk_free_wl_buffer(void) {
  if (velk_wl_buffer_is_static() || velk_wl_buffer == nullptr) return;
  std::free(velk_wl_buffer);
  velk_wl_global = nullptr;
  velk_cur_script_wl = nullptr;
  velk_wl_buffer = wl_static_area;
  velk_wl_capacity = velk_wl_static_capacity;
}

VELK_API int32_t velk_is_file_white_listed(uint32_t rule_id) {
  const unsigned char* s = velk_cur_script_wl;
  const unsigned char* g = velk_wl_global;
  if (velk_wl_api_ver == velk_wl_version_3) {
    if (s != nullptr) {
      // An all-zero entry (first id 0 after the sort) excludes every rule.
      if (id_at(s, 0) == 0 || find_desc(s, velk_wl_v3_id_count, rule_id)) return 1;
    }
    return g != nullptr && find_desc(g, velk_wl_v3_id_count, rule_id) ? 1 : 0;
  }
  if (velk_wl_api_ver == velk_wl_version_4) {
    if (s != nullptr && s[0] > 0) {
      const unsigned char* ids = s + velk_wl_v4_count_size;
      if (id_at(ids, 0) == 0 || find_desc(ids, s[0], rule_id)) return 1;
    }
    return g != nullptr && g[0] > 0 && find_desc(g + velk_wl_v4_count_size, g[0], rule_id) ? 1 : 0;
  }
  return 0;
}

VELK_API void velk_set_cur_php_fname(const char* name, velk_map_ptr* wl_map, int force) {
  switch (velk_take_cur_php_fname(name, force)) {
    case velk_script_change::kept: return;
    case velk_script_change::cleared: velk_cur_script_wl = nullptr; return;
    case velk_script_change::set: break;
  }
  // Without a map of the caller's, the loaded database's white-list (none
  // while nothing is loaded).
  velk_map_ptr* map = wl_map != nullptr ? wl_map : velk_root != nullptr ? &velk_root->whitelist : nullptr;
  void* entry = nullptr;
  // The map may lie inside a rule region: its value is read with memcpy.
  if (map == nullptr || !velk::map_load(*map, velk_cur_php_fname, &entry)) entry = nullptr;
  velk_cur_script_wl = static_cast<const unsigned char*>(entry);
}

}  // extern "C"
