// The complete check of an installed rule file (see verify_installed.h).
#include "entry/verify_installed.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flatdb/flatdb.h"
#include "include/brp_storage.h"
#include "ruledb/loader.h"
#include "ruledb/region_check.h"
#include "ruledb/whitelist.h"
#include "shared-storage/dumper/dump.h"
#include "shared-storage/dumper/region_file.h"
#include "shared-storage/region.h"
#include "util/bytes.h"
#include "util/file.h"
#include "util/pcre_image.h"

namespace {

// Returns false so that a caller can report and leave in one expression, as in "return fail(...)"
// or "ok || fail(...)". With why_size 0 nothing is written, which is what lets why be null.
bool fail(char* why, size_t why_size, const char* reason) {
  if (why_size > 0) std::snprintf(why, why_size, "%s", reason);
  return false;
}

// The lengths are compared first, so s + n - t never points before s. A string equal to the tail
// counts as ending with it.
bool ends_with(const char* s, const char* tail) {
  const size_t n = std::strlen(s);
  const size_t t = std::strlen(tail);
  return n >= t && std::memcmp(s + n - t, tail, t) == 0;
}

enum class Region { kRules, kScriptRules, kScriptList };

// The whole file in a heap buffer (released by the owner).
struct FileBytes {
  // Null until read_whole allocates it. Copying is deleted because two owners would free the same
  // buffer twice.
  unsigned char* data = nullptr;
  uint64_t size = 0;
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes() { std::free(data); }
};

// Opens path as the engine opens every installed file (without blocking,
// regular files only); -1 otherwise. *st receives its status.
int open_regular(const char* path, struct stat* st) {
  const int fd = velk_open_regular(path);
  if (fd < 0) return -1;
  // A negative size is refused here because callers convert st_size to an unsigned length, where
  // it would become huge.
  if (::fstat(fd, st) != 0 || st->st_size < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool read_whole(const char* path, FileBytes* out) {
  struct stat st;
  velk::unique_fd fd(open_regular(path, &st));
  if (!fd.ok()) return false;
  out->size = static_cast<uint64_t>(st.st_size);
  // The extra byte keeps the request above zero for an empty file, since malloc(0) may return null
  // and would look like a failed allocation. After a failed read the buffer still belongs to out
  // and goes with it.
  out->data = static_cast<unsigned char*>(std::malloc(out->size + 1));
  if (out->data == nullptr) return false;
  return velk::dump::read_at(fd.get(), out->data, out->size, 0) == out->size;
}

// The caller must have shown that the region's header fits its bytes before calling this, since
// the walks work from the region itself.
bool region_sound(void* region, Region kind) {
  switch (kind) {
    case Region::kRules: {
      // velk_accept_restored_rules leaves a region without a root to the
      // loader; here it is simply not a rule database.
      const void* root = brp_get_pointer_with_number(region, 0);
      return velk_region_span::of(region).holds(root, sizeof(velk_global_data)) &&
             velk_accept_restored_rules(region);
    }
    case Region::kScriptRules:
      return velk_script_rules_region_sound(region);
    case Region::kScriptList:
      return velk_script_list_region_sound(region);
  }
  // Reached only with a value outside the enumerators, which is refused.
  return false;
}

bool check_dump(const char* path, Region kind, bool mapped, char* why, size_t why_size) {
  uint64_t size = 0;
  // The release function must match the way the region was obtained: free for a heap copy, or
  // whatever restore_mmap_dump stores here, with mmapdumpfile_free standing in when it stores
  // null.
  void (*release)(void*) = std::free;
  void* region = nullptr;
  if (mapped) {
    region = velk::dump::restore_mmap_dump(path, &release, &size);
    if (release == nullptr) release = mmapdumpfile_free;
  } else {
    region = velk::dump::restore_dump(path, BRP_SCRAMBLE_KEY, &size);
  }
  if (region == nullptr) {
    return fail(why, why_size,
                mapped ? "mapped dump damaged or its address is taken" : "region dump damaged (header, checksum or relocations)");
  }
  // The order matters: the walk runs only once the header fits. Both results are kept in locals so
  // that the region is released on every path before a reason is chosen.
  const bool fits = velk::region::fits(region, size);
  const bool sound = fits && region_sound(region, kind);
  release(region);
  if (!fits) return fail(why, why_size, "region header does not describe the file's region");
  if (!sound) return fail(why, why_size, "a record, text or pattern of the region is out of bounds or damaged");
  return true;
}

bool check_flat(const char* path, char* why, size_t why_size) {
  struct stat st;
  velk::unique_fd fd(open_regular(path, &st));
  if (!fd.ok()) return fail(why, why_size, "not a readable regular file");
  const uint64_t len = static_cast<uint64_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file gets its own reason here instead of a mapping
  // failure.
  if (len == 0) return fail(why, why_size, "flat database is empty");
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) return fail(why, why_size, "flat database cannot be mapped");
  velk_pd_index idx = {};
  hs_scratch_t* scratch = nullptr;
  const bool ok = velk_pd_accept_image(static_cast<const unsigned char*>(map), len, &idx, &scratch);
  // Only the verdict is wanted, so the scratch and index built on acceptance are dropped at once,
  // before the image is unmapped. The scratch can be null even for an accepted file.
  if (ok) {
    if (scratch != nullptr) hs_free_scratch(scratch);
    velk_pd_index_release(&idx);
  }
  ::munmap(map, len);
  return ok || fail(why, why_size, "flat database damaged, or its Hyperscan databases are unusable");
}

// A white-list as its reader would take it, and nothing it would skip or
// stop at.
bool check_whitelist(const FileBytes& f, char* why, size_t why_size) {
  if (f.size < sizeof(velk_wl_file_header)) return fail(why, why_size, "white-list shorter than its header");
  const uint32_t version = velk::load_le<uint32_t>(f.data);
  const unsigned char* p = f.data + sizeof(velk_wl_file_header);
  const uint64_t n = f.size - sizeof(velk_wl_file_header);
  if (version == 3) {
    // Version 3 records have a fixed size, so a remainder means a cut or trailing record. A header
    // with no records passes.
    if (n % sizeof(velk_wl_v3_record) != 0) return fail(why, why_size, "white-list size is not whole records");
    for (uint64_t at = 0; at < n; at += sizeof(velk_wl_v3_record)) {
      if (std::memchr(p + at + offsetof(velk_wl_v3_record, name), '\0', velk_wl_v3_name_size) == nullptr)
        return fail(why, why_size, "white-list name without a terminator");
    }
    return true;
  }
  if (version != 4) return fail(why, why_size, "white-list version is neither 3 nor 4");
  // A record is a head, name_len bytes of name, one count byte and that many 32-bit ids: name_len
  // 6 with count 2 takes 6 + 1 + 8 = 15 bytes after the head. Each step is first compared with n -
  // at, so at never passes n and the subtraction cannot wrap.
  for (uint64_t at = 0; at < n;) {
    if (n - at < sizeof(velk_wl_v4_head)) return fail(why, why_size, "white-list record cut short");
    const uint64_t name_len = velk::load_le<uint16_t>(p + at);
    at += sizeof(velk_wl_v4_head);
    // The added 1 is the count byte, which is read right after the name.
    if (n - at < name_len + 1) return fail(why, why_size, "white-list record cut short");
    // name_len includes the terminator, so a length of 0 fails here too.
    if (std::memchr(p + at, '\0', name_len) == nullptr) return fail(why, why_size, "white-list name without a terminator");
    at += name_len;
    const uint64_t ids = p[at];
    at += 1;
    if (n - at < ids * sizeof(uint32_t)) return fail(why, why_size, "white-list record cut short");
    at += ids * sizeof(uint32_t);
  }
  return true;
}

}  // namespace

bool velk_verify_installed_file(const char* path, char* why, size_t why_size) {
  if (why_size > 0) why[0] = '\0';
  if (path == nullptr) return fail(why, why_size, "no path");
  struct stat st;
  {
    // This first open gives anything but a regular file the same reason whatever its name. The
    // descriptor closes with the block, and the check for the form opens the path again.
    velk::unique_fd fd(open_regular(path, &st));
    if (!fd.ok()) return fail(why, why_size, "not a readable regular file");
  }
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;

  if (ends_with(name, ".rules.v2")) return check_flat(path, why, why_size);
  const bool mapped = ends_with(name, "dump");
  char base[256];
  // The "dump" suffix is cut so that both kinds of dump share the tests below:
  // "autorules.slistdump" has 19 characters, and the 15 of "autorules.slist" are kept.
  const size_t len = std::strlen(name) - (mapped ? 4 : 0);
  // Tested before the copy, with room left for the terminator: at most 255 characters fit.
  if (len >= sizeof base) return fail(why, why_size, "file name of no known form");
  std::memcpy(base, name, len);
  base[len] = '\0';
  if (ends_with(base, ".rules")) return check_dump(path, Region::kRules, mapped, why, why_size);
  if (ends_with(base, ".srule")) return check_dump(path, Region::kScriptRules, mapped, why, why_size);
  if (ends_with(base, ".slist")) return check_dump(path, Region::kScriptList, mapped, why, why_size);
  if (mapped) return fail(why, why_size, "file name of no known form");

  FileBytes f;
  if (ends_with(name, "rules_whitelist")) {
    if (!read_whole(path, &f)) return fail(why, why_size, "white-list cannot be read");
    return check_whitelist(f, why, why_size);
  }
  // Compared as a whole name, unlike the suffix tests above, so a prefixed name falls through to
  // the refusal below.
  if (std::strcmp(name, "pd-combined-compiled") == 0) {
    if (!read_whole(path, &f)) return fail(why, why_size, "exclude list cannot be read");
    return velk_pcre_image_ok(f.data, f.size, nullptr) ||
           fail(why, why_size, "exclude list is not a compiled pattern of this machine that fits the file");
  }
  return fail(why, why_size, "file name of no known form");
}
