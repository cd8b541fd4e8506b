// Database loader (see loader.h).
#include "ruledb/loader.h"

#include <fcntl.h>
#include <pcre.h>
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
#include "ruledb/region_check.h"
#include "ruledb/ruledb.h"
#include "ruledb/script_rules.h"
#include "shared-storage/dumper/dump.h"
#include "shared-storage/region.h"
#include "util/bytes.h"
#include "util/opts.h"
#include "util/pcre_image.h"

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
  void* region = velk_open_dump_region(path);
  if (region != nullptr && !velk_accept_restored_rules(region)) {
    std::free(region);
    return nullptr;  // refused as a damaged file
  }
  return region;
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

// ---- Byte-order pass -------------------------------------------------------

// The fixed head of a compiled pattern is velk_pcre_head: the library's
// byte-order conversion reads and rewrites it, and stores its tables field.

// A study block: size, flags, 32 bytes of start bits, minimum length.
constexpr uint64_t kPcreStudyBytes = 44;

// Converts one stored expression when it and its study data lie in the
// region. The result is not examined: a pattern already in host order is
// left as it is, one of the other order is rewritten in place.
//
// A pattern that is already in host order with no tables is what the
// library would leave unchanged, but its conversion stores the tables
// pointer all the same; in a mapped dump that store copies the page, so
// every worker would end up with a private copy of nearly the whole
// database. Such patterns are therefore not handed over at all.
void convert(const velk_region_span& span, void* code, void* extra) {
  if (!span.holds(code, sizeof(velk_pcre_head))) return;
  const auto* head = static_cast<const velk_pcre_head*>(code);
  if (head->magic == velk_pcre_magic && head->tables == 0) return;
  if (extra != nullptr) {
    if (!span.holds(extra, sizeof(pcre_extra))) return;
    const auto* e = static_cast<const unsigned char*>(extra);
    const auto flags = velk::load_le<decltype(pcre_extra::flags)>(e + offsetof(pcre_extra, flags));
    if ((flags & PCRE_EXTRA_STUDY_DATA) != 0) {
      const auto study = velk::load_le<void*>(e + offsetof(pcre_extra, study_data));
      if (!span.holds(study, kPcreStudyBytes)) return;
    }
  }
  pcre_pattern_to_host_byte_order(static_cast<pcre*>(code), static_cast<pcre_extra*>(extra), nullptr);
}

void convert_slot(const velk_region_span& span, const velk_pattern& p) {
  if (p.size > 0) convert(span, p.code, p.extra);
}

void convert_matcher(const velk_region_span& span, const velk_param_matcher& m) {
  if (m.kind == VELK_MATCHER_REGEX) convert_slot(span, m.pattern);
}

// Every entry of every chain of a false-positive set.
void convert_fp_set(const velk_region_span& span, const velk_fp_set& set) {
  const int32_t count = set.chain_count;
  if (count <= 0) return;
  const velk_fp_chain* chains = set.chains;
  if (!span.holds(chains, static_cast<uint64_t>(count) * sizeof(velk_fp_chain))) return;
  const uint64_t limit = span.max_records(sizeof(velk_rule));
  for (int32_t i = 0; i < count; ++i) {
    const velk_rule* e = chains[i].head;
    for (uint64_t steps = 0; steps < limit && span.holds(e, sizeof(velk_rule)); ++steps) {
      convert_slot(span, e->flow_pattern);
      e = e->next;
    }
  }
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

void velk_patterns_to_host_order(velk_global_data* root, void* region) {
  const velk_region_span span = velk_region_span::of(region);
  if (!span.holds(root, sizeof *root)) return;

  const uint64_t pp_limit = span.max_records(sizeof(velk_param_pattern));
  const velk_param_pattern* pp = root->param_patterns;
  for (uint64_t steps = 0; steps < pp_limit && span.holds(pp, sizeof *pp); ++steps) {
    if (pp->size > 0) convert(span, pp->code, pp->extra);
    pp = pp->next;
  }

  const uint64_t rule_limit = span.max_records(sizeof(velk_rule));
  const velk_rule* r = root->rules;
  for (uint64_t steps = 0; steps < rule_limit && span.holds(r, sizeof *r); ++steps) {
    convert_slot(span, r->flow_pattern);
    convert_matcher(span, r->param_matcher);
    convert_matcher(span, r->param0_matcher);
    convert_matcher(span, r->param1_matcher);
    convert_fp_set(span, r->fp_set);
    r = r->next;
  }

  convert_fp_set(span, root->fp_set);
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
  velk_patterns_to_host_order(root, got.region);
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
