// Region-dump database loading (see loader.h).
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
#include "include/velk/whitelist.h"
#include "ruledb/region_check.h"
#include "ruledb/ruledb.h"
#include "ruledb/script_rules.h"
#include "shared-storage/dumper/region_file.h"
#include "util/file.h"
#include "util/opts.h"

namespace {

// ---- Lock file -------------------------------------------------------------

// Takes a shared (read) record lock over the whole of fd, waiting for it
// (interrupted waits are resumed). 0, or -1 when the lock cannot be had.
int lock_shared_wait(int fd) {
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

// The lock file, open read-only, unlocked and closed on every path out.
class LockFile {
 public:
  explicit LockFile(const char* path) : fd_(velk_open_regular(path)) {}
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() {
    if (!locked_) return;
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    ::fcntl(fd_.get(), F_SETLK, &fl);
  }
  bool open() const { return fd_.ok(); }
  bool lock_shared() {
    locked_ = lock_shared_wait(fd_.get()) == 0;
    return locked_;
  }

 private:
  velk::unique_fd fd_;
  bool locked_ = false;
};

// A copy that is there to be read: a regular file (following links).
bool regular_file(const char* path, struct stat* st) {
  return path[0] != '\0' && ::stat(path, st) == 0 && S_ISREG(st->st_mode);
}

}  // namespace

// ---- File choice -----------------------------------------------------------

velk_lock_outcome velk_restore_locked(const char* path, velk_obtained_region* out) {
  char lock_path[VELK_PATH_MAX];
  velk_root_path(lock_path, velk_lock_file_rel);  // one lock file for every generation
  LockFile lock(lock_path);
  if (!lock.open()) return velk_lock_outcome::no_lock_file;
  if (!lock.lock_shared()) return velk_lock_outcome::lock_failed;
  out->region = velk_open_dump_region(path);
  out->release = std::free;
  if (out->region != nullptr && !velk_accept_restored_rules(out->region)) {
    std::free(out->region);  // refused as a damaged file
    out->region = nullptr;
  }
  return velk_lock_outcome::taken;
}

bool velk_obtain_installed(velk_obtained_region* out) {
  char update[VELK_PATH_MAX];
  char base[VELK_PATH_MAX];
  velk_opts_path(update, velk_rules_update_rel);
  velk_opts_path(base, velk_rules_base_rel);

  struct stat us {};
  struct stat bs {};
  const bool have_update = regular_file(update, &us);
  const bool have_base = regular_file(base, &bs);
  if (!have_update && !have_base) return false;
  // Modification times count in whole seconds; a tie goes to the copy the
  // signature updates install.
  const char* chosen = have_update && (!have_base || us.st_mtime >= bs.st_mtime) ? update : base;
  velk_set_current_db_path(chosen);

  struct stat rs {};
  if (::stat(chosen, &rs) != 0) return false;

  char mapped[VELK_PATH_MAX];
  const int n = std::snprintf(mapped, sizeof mapped, "%s%s", chosen, velk_mapped_suffix);
  struct stat ms {};
  if (n > 0 && n < static_cast<int>(sizeof mapped) && regular_file(mapped, &ms) &&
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
  return velk_restore_locked(chosen, out) == velk_lock_outcome::taken;
}

namespace {

// ---- White-list ------------------------------------------------------------

// Reads the white-list of application app (null: the default) into map. An
// application name that holds '/' would lead the path out of the
// applications directory; such a name has no application file, so nothing
// is read for it.
void read_whitelist(velk_map_ptr* map, const char* app) {
  char path[VELK_PATH_MAX];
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

// ---- Loading steps ---------------------------------------------------------

bool velk_ruledb_take_region(velk_obtained_region* got, const char* app_name) {
  auto* root = static_cast<velk_global_data*>(brp_get_pointer_with_number(got->region, 0));
  if (!velk_region_span::of(got->region).holds(root, sizeof *root)) {
    got->drop();
    return false;
  }
  velk_ruledb_install_root(root, got->region, got->release);
  got->region = nullptr;  // the database owns it now
  read_whitelist(&root->whitelist, app_name);
  velk_load_script_rules();
  return true;
}

void velk_ruledb_take_static(const char* app_name) {
  velk_ruledb_install_static_root();
  read_whitelist(&velk_static_root.whitelist, app_name);
  velk_load_script_rules();
}

void velk_ruledb_unload() {
  if (velk_root != nullptr) velk_free_rules_whitelist(&velk_root->whitelist);
  velk_ruledb_clear_root();
  velk_reset_script_rules();
  velk_free_script_list();
}
