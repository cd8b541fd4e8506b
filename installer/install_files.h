// Building blocks of the installer (install.cpp): failures that name their
// step, file copies and syncs, modification times, mapped dumps built for a
// chosen address, the script list, and the check of one staged file.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velk::install::detail {

// A failed step: `step` names it ("stage .rules", "rename .rules", ...),
// what() says why.
class StepError : public std::runtime_error {
 public:
  StepError(std::string step, const std::string& why) : std::runtime_error(why), step_(std::move(step)) {}
  const std::string& step() const { return step_; }

 private:
  std::string step_;
};

// Throws StepError with the text of errno value err.
[[noreturn]] void fail_errno(const std::string& step, const std::string& what, int err);

// ---- Files ------------------------------------------------------------------

bool exists(const std::string& path);
bool is_dir(const std::string& path);
// Modification time (seconds and nanoseconds); {0, 0} when path is absent.
timespec mtime_of(const std::string& path);
// Copies from into a new file to (mode 0644, never an existing file) and
// syncs it to disk.
void copy_file(const std::string& step, const std::string& from, const std::string& to);
// Writes the whole of bytes into a new file (mode 0644) and syncs it.
void write_new_file(const std::string& step, const std::string& path, const std::string& bytes);
void fsync_path(const std::string& step, const std::string& path);
void set_mtime(const std::string& step, const std::string& path, timespec t);
// Creates the directories of rel under root that do not exist yet, each
// appended to *created (outermost first).
void make_dirs(const std::string& step, const std::string& root, const std::string& rel,
               std::vector<std::string>* created);
// Removes path and everything below it; errors are ignored.
void remove_tree(const std::string& path);

// ---- Mapped dumps -----------------------------------------------------------

// 32 + the region size of the region dump at path (the length of its mapped
// dump), or 0 when its header is not a sound region dump header.
uint64_t mapped_length(const std::string& region_dump);
// The address recorded in the mapped dump at path, or 0.
uint64_t mapped_address(const std::string& mapped_dump);

// Builds the mapped dump of region_dump at mapped (a new file in staging)
// with the storage layer's builder, then moves it to base: every pointer
// word named by the region dump's relocation records, which the builder set
// for the address it happened to map the file at, is set for base, and the
// header records base. Throws StepError.
void build_mapped_dump(const std::string& step, const std::string& region_dump, const std::string& mapped,
                       uint64_t base);

// ---- Script list ------------------------------------------------------------

// Script name (or "*") -> base name of its rule files, null when the list
// stores none.
using ListEntries = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Reads the script list from the region dump at path; false when it cannot
// be restored or has no root map.
bool read_script_list(const std::string& path, ListEntries* out);

// ---- Checks of staged files ---------------------------------------------------

enum class FileKind {
  rule_db,       // ".rules": region dump whose root is the rule database
  script_rules,  // "<base>.srule": region dump of one script's rule chain
  script_list,   // "autorules.slist": region dump of the script list
  mapped_dump,   // any "...dump" built by build_mapped_dump
  flat_db,       // ".rules.v2"
  whitelist,     // "rules_whitelist", "applications/*_rules_whitelist"
  exclude_list,  // "pd-combined-compiled"
};

// Checks one staged file the way a worker will use it: a region dump
// restores (and its root is there where one is required); a mapped dump
// maps at its recorded address in this process and holds exactly the
// region its region dump (region_dump, the file it was built from)
// restores to, with every relocated word set for that address; the flat
// database loads; a white-list carries a known version; the exclude list
// is a compiled pattern of this machine. Returns "" when sound, else why
// not. Runs in the checking child process: it maps and loads through the
// engine, and releases what it loaded before it returns.
std::string verify_staged_file(const std::string& path, FileKind kind, const std::string& region_dump = {});

}  // namespace velk::install::detail
