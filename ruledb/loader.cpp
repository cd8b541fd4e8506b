// Region-dump database loading (see loader.h).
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
#include "include/velk/whitelist.h"
#include "ruledb/region_check.h"
#include "ruledb/ruledb.h"
#include "ruledb/script_rules.h"
#include "shared-storage/dumper/region_file.h"
#include "util/bytes.h"
#include "util/file.h"
#include "util/opts.h"
#include "util/pcre_image.h"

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
  velk_opts_path(lock_path, velk_lock_file_rel);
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

// ---- Byte-order pass -------------------------------------------------------

// The fixed head of a compiled pattern is velk_pcre_head: the library's
// byte-order conversion reads and rewrites it, and stores its tables field.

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
      if (!span.holds(study, velk_pcre_study_bytes)) return;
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
  velk_patterns_to_host_order(root, velk_rule_region);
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
