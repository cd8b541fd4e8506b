// Database loader (see loader.h).
#include "ruledb/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context/config.h"
#include "include/brp_storage.h"
#include "include/velk/flatdb.h"
#include "include/velk/whitelist.h"
#include "ruledb/ruledb.h"
#include "ruledb/script_rules.h"
#include "shared-storage/dumper/dump.h"
#include "shared-storage/region.h"
#include "util/opts.h"

int32_t velk_database_version = VELK_DB_VERSION_REGION;

namespace {

// ---- Small holders ---------------------------------------------------------

// The lock file, open read-only, closed on every path out.
class LockFile {
 public:
  explicit LockFile(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() {
    if (fd_ < 0) return;
    if (locked_) {
      struct flock fl {};
      fl.l_type = F_UNLCK;
      fl.l_whence = SEEK_SET;
      ::fcntl(fd_, F_SETLK, &fl);
    }
    ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }
  bool lock_shared() {
    locked_ = velk_lock_shared_wait(fd_) == 0;
    return locked_;
  }

 private:
  int fd_;
  bool locked_ = false;
};

// A region obtained by this load and not yet installed, with its release.
struct Obtained {
  void* region = nullptr;
  void (*release)(void*) = std::free;

  void drop() {
    if (region != nullptr) release(region);
    region = nullptr;
  }
};

// Restores a region dump file under the shared lock. A lock file that
// cannot be opened or locked is reported through *lock_failure (1 = open,
// 2 = lock) with no restore attempted.
void* restore_locked(const char* path, int* lock_failure) {
  char lock_path[VELK_PATH_MAX];
  velk_opts_path(lock_path, velk_lock_file_rel);
  LockFile lock(lock_path);
  if (!lock.open()) {
    *lock_failure = 1;
    return nullptr;
  }
  if (!lock.lock_shared()) {
    *lock_failure = 2;
    return nullptr;
  }
  *lock_failure = 0;
  return velk_open_dump_region(path);
}

// ---- File choice -----------------------------------------------------------

// Chooses among the installed ".rules" copies and obtains the region: the
// mapped copy when it is not older and maps, else the restored ".rules".
// Returns false (nothing obtained) when no copy exists, the chosen one can
// no longer be examined, or the lock cannot be had; a failed restore
// returns true with no region.
bool obtain_installed(Obtained* out) {
  char update[VELK_PATH_MAX];
  char base[VELK_PATH_MAX];
  velk_opts_path(update, velk_rules_update_rel);
  velk_opts_path(base, velk_rules_base_rel);

  struct stat us {};
  struct stat bs {};
  const bool have_update = update[0] != '\0' && ::stat(update, &us) == 0;
  const bool have_base = base[0] != '\0' && ::stat(base, &bs) == 0;
  if (!have_update && !have_base) return false;
  // Modification times count in whole seconds; a tie goes to the copy the
  // signature updates install.
  const char* chosen = have_update && (!have_base || us.st_mtime >= bs.st_mtime) ? update : base;
  std::memcpy(velk_current_db_path, chosen, std::strlen(chosen) + 1);

  struct stat rs {};
  if (::stat(chosen, &rs) != 0) return false;

  char mapped[VELK_PATH_MAX];
  const int n = std::snprintf(mapped, sizeof mapped, "%s%s", chosen, velk_mapped_suffix);
  struct stat ms {};
  if (n > 0 && n < static_cast<int>(sizeof mapped) && ::stat(mapped, &ms) == 0 &&
      ms.st_mtime >= rs.st_mtime) {
    void (*release)(void*) = nullptr;
    void* region = velk_open_mapped_region(mapped, &release);
    if (region != nullptr) {
      out->region = region;
      out->release = release;
      return true;
    }
    // Damaged, or built for an address that is taken here: use the ".rules".
  }

  int lock_failure = 0;
  out->region = restore_locked(chosen, &lock_failure);
  out->release = std::free;
  return lock_failure == 0;
}

// ---- White-list ------------------------------------------------------------

// Reads the white-list chosen by opts into map. An application name that
// holds '/' would lead the path out of the applications directory; such a
// name has no application file, so nothing is read for it.
void read_whitelist(velk_map_ptr* map, const velk_load_opts* opts) {
  char path[VELK_PATH_MAX];
  const char* app = opts != nullptr ? opts->app_name : nullptr;
  if (app != nullptr && !(app[0] == '-' && app[1] == '1')) {
    if (std::strchr(app, '/') != nullptr) return;
    char dir[VELK_PATH_MAX];
    if (velk_opts_path(dir, velk_app_whitelist_dir_rel) != 0) return;
    // Longer results are cut to 4095 characters; such a name cannot be a
    // file of the directory anyway.
    if (std::snprintf(path, sizeof path, "%s%s_rules_whitelist", dir, app) < 0) return;
  } else if (velk_opts_path(path, velk_default_whitelist_rel) != 0) {
    return;
  }
  velk_read_whitelist_from_file2(map, path, -1);
}

}  // namespace

velk_region_span velk_region_span::of(void* region) {
  velk_region_span s;
  if (region == nullptr) return s;
  s.base = reinterpret_cast<uintptr_t>(region);
  s.size = brp_get_region_size(region);
  return s;
}

void* velk_open_mapped_region(const char* path, void (**release)(void*)) {
  void (*rel)(void*) = nullptr;
  uint64_t size = 0;
  void* region = velk::dump::restore_mmap_dump(path, &rel, &size);
  if (region == nullptr) return nullptr;
  if (rel == nullptr) rel = mmapdumpfile_free;
  if (!velk::region::fits(region, size)) {
    rel(region);
    return nullptr;
  }
  *release = rel;
  return region;
}

void* velk_open_dump_region(const char* path) {
  uint64_t size = 0;
  void* region = velk::dump::restore_dump(path, BRP_SCRAMBLE_KEY, &size);
  if (region != nullptr && !velk::region::fits(region, size)) {
    std::free(region);
    return nullptr;
  }
  return region;
}

int velk_lock_shared_wait(int fd) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file, however long it grows
  for (;;) {
    if (::fcntl(fd, F_SETLKW, &fl) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// ---- Interface -------------------------------------------------------------

VELK_API int32_t velk_make_global_copy(const velk_load_opts* opts) {
  velk_database_version = VELK_DB_VERSION_REGION;
  Obtained got;

  if (opts != nullptr && opts->dump_path != nullptr) {
    int lock_failure = 0;
    got.region = restore_locked(opts->dump_path, &lock_failure);
    if (lock_failure == 1) return VELK_LOAD_NO_LOCK_FILE;
    if (lock_failure == 2) return VELK_LOAD_LOCK_FAILED;
  } else {
    // Every outcome of this path either loads or leaves nothing loaded, so
    // the database of an earlier load goes first; a mapped copy of the same
    // file can then take its address again.
    velk_free_global_copy();
    if (velk_pd_database_init() != 0) {
      velk_database_version = VELK_DB_VERSION_FLAT;
      velk_ruledb_install_static_root();
      read_whitelist(&velk_static_root.whitelist, opts);
      velk_load_script_rules();
      return VELK_LOAD_OK;
    }
    if (!obtain_installed(&got)) {
      got.drop();
      velk_free_global_copy();
      return VELK_LOAD_NO_REGION;
    }
  }

  // A database loaded before is replaced: release it (its white-list entries
  // would point into the buffer the new white-list is read into).
  velk_free_global_copy();
  if (got.region == nullptr) return VELK_LOAD_NO_REGION;

  auto* root = static_cast<velk_global_data*>(brp_get_pointer_with_number(got.region, 0));
  if (!velk_region_span::of(got.region).holds(root, sizeof *root)) {
    got.drop();
    return VELK_LOAD_NO_ROOT;
  }
  velk_ruledb_install_root(root, got.region, got.release);
  read_whitelist(&root->whitelist, opts);
  velk_load_script_rules();
  return VELK_LOAD_OK;
}

VELK_API void velk_free_global_copy(void) {
  if (velk_root != nullptr) velk_free_rules_whitelist(&velk_root->whitelist);
  velk_ruledb_clear_root();
  velk_reset_script_rules();
  velk_free_script_list();
  velk_pd_database_deinit();
}

VELK_API int32_t velk_get_database_version(void) { return velk_database_version; }

VELK_API void velk_set_database_version(int32_t version) { velk_database_version = version; }
