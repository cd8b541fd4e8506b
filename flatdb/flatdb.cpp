// Flat database: choice of file, mapping, acceptance and release.

#include "flatdb/flatdb.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "context/config.h"
#include "util/file.h"
#include "util/opts.h"

const unsigned char* velk_pd_map = nullptr;
uint64_t velk_pd_generation = 0;
uint64_t velk_pd_map_len = 0;
int velk_pd_fd = -1;
hs_scratch_t* velk_pd_scratch = nullptr;
const char* velk_pd_paths[2] = {nullptr, nullptr};
velk_pd_index velk_pd_idx = {};

namespace {

// Owns a mapping until release().
class MapHolder {
 public:
  MapHolder(void* base, size_t len) : base_(base), len_(len) {}
  MapHolder(const MapHolder&) = delete;
  MapHolder& operator=(const MapHolder&) = delete;
  ~MapHolder() {
    if (base_ != MAP_FAILED) munmap(base_, len_);
  }
  const unsigned char* bytes() const { return static_cast<const unsigned char*>(base_); }
  const unsigned char* release() {
    const unsigned char* p = bytes();
    base_ = MAP_FAILED;
    return p;
  }

 private:
  void* base_;
  size_t len_;
};

// Path of candidate i: the caller's text, or the default under the options
// directory built into buf. Null when the default does not fit a path.
const char* candidate_path(int i, char* buf) {
  if (velk_pd_paths[i] != nullptr) return velk_pd_paths[i];
  const char* rel = i == 0 ? velk_pd_default_primary : velk_pd_default_secondary;
  return velk_opts_path(buf, rel) == 0 ? buf : nullptr;
}

// One scratch grown over every database of the list of the validated file
// at base, in list order. Null when the list is none or empty, and when any
// allocation fails.
hs_scratch_t* alloc_scratch(const unsigned char* base) {
  const uint64_t list_at = reinterpret_cast<const velk_pd_header*>(base)->database_list;
  if (velk_pd_is_none(list_at)) return nullptr;
  const unsigned char* list = base + list_at;
  hs_scratch_t* scratch = nullptr;
  for (uint64_t i = 0;; ++i) {
    const uint64_t db_at = velk_pd_word_at(list, i);
    if (velk_pd_is_none(db_at)) break;
    const unsigned char* db = base + db_at;
    if (hs_alloc_scratch(reinterpret_cast<const hs_database_t*>(db), &scratch) != HS_SUCCESS) {
      // The library leaves the area it had on a rejected database and
      // clears the pointer itself when it freed it.
      if (scratch != nullptr) hs_free_scratch(scratch);
      return nullptr;
    }
  }
  return scratch;
}

// The database list at off names at least one database (the validator
// has checked that the list and its terminator lie inside the file).
bool lists_databases(const unsigned char* base, uint64_t len, uint64_t off) {
  return !velk_pd_is_none(off) && off <= len - velk_pd_word && !velk_pd_is_none(velk_pd_word_at(base + off, 0));
}

}  // namespace

bool velk_pd_accept_image(const unsigned char* base, uint64_t len, velk_pd_index* idx,
                          hs_scratch_t** scratch) {
  *scratch = nullptr;
  constexpr uint64_t magic_at = offsetof(velk_pd_header, magic);
  constexpr uint64_t version_at = offsetof(velk_pd_header, version);
  if (len < version_at + sizeof(uint64_t) ||
      velk::load_le<uint64_t>(base + magic_at) != velk_pd_magic ||
      velk::load_le<uint64_t>(base + version_at) != velk_pd_version) {
    return false;
  }
  if (!velk_pd_index_build(base, len, idx)) return false;

  // A database the library will not use (moved off its alignment, another
  // library version, damaged) leaves no scratch, and without one nothing
  // is ever found: such a file is refused, so that the loader falls back to
  // the region-dump database instead of running with protection off. A
  // file without databases needs no scratch.
  const auto* h = reinterpret_cast<const velk_pd_header*>(base);
  if (lists_databases(base, len, h->database_list)) {
    *scratch = alloc_scratch(base);
    if (*scratch == nullptr) {
      velk_pd_index_release(idx);
      return false;
    }
  }
  return true;
}

extern "C" VELK_API void velk_pd_set_v2_database_paths(const char* primary, const char* secondary) {
  if (primary != nullptr) velk_pd_paths[0] = primary;
  if (secondary != nullptr) velk_pd_paths[1] = secondary;
}

extern "C" VELK_API void velk_pd_database_deinit(void) {
  if (velk_pd_scratch != nullptr) hs_free_scratch(velk_pd_scratch);
  if (velk_pd_map != nullptr) munmap(const_cast<unsigned char*>(velk_pd_map), velk_pd_map_len);
  if (velk_pd_fd != -1) close(velk_pd_fd);
  velk_pd_index_release(&velk_pd_idx);
  velk_pd_scratch = nullptr;
  velk_pd_map = nullptr;
  ++velk_pd_generation;
  velk_pd_fd = -1;
  velk_pd_map_len = 0;
}

extern "C" VELK_API int velk_pd_database_init(void) {
  char bufs[2][VELK_PATH_MAX];
  const char* paths[2];
  struct stat st[2];
  bool exists[2];
  for (int i = 0; i < 2; ++i) {
    paths[i] = candidate_path(i, bufs[i]);
    exists[i] = paths[i] != nullptr && stat(paths[i], &st[i]) == 0 && S_ISREG(st[i].st_mode);
  }
  if (!exists[0] && !exists[1]) return 0;

  // The secondary wins only when it is strictly newer (whole seconds).
  int pick = exists[0] ? 0 : 1;
  if (exists[0] && exists[1] && st[0].st_mtime < st[1].st_mtime) pick = 1;
  const char* path = paths[pick];
  velk_set_current_db_path(path);

  if (hs_valid_platform() != HS_SUCCESS) return 0;

  velk_pd_database_deinit();

  velk::unique_fd fd(velk_open_regular(path));
  if (!fd.ok()) return 0;
  struct stat fst;
  if (fstat(fd.get(), &fst) != 0 || fst.st_size < 0) return 0;
  const uint64_t len = static_cast<uint64_t>(fst.st_size);
  MapHolder map(mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd.get(), 0), len);
  if (map.bytes() == MAP_FAILED) return 0;

  velk_pd_index idx = {};
  hs_scratch_t* scratch = nullptr;
  if (!velk_pd_accept_image(map.bytes(), len, &idx, &scratch)) return 0;

  velk_pd_fd = fd.release();
  velk_pd_map = map.release();
  ++velk_pd_generation;
  velk_pd_map_len = len;
  velk_pd_idx = idx;
  velk_pd_scratch = scratch;
  return 1;
}
