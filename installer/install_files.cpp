// Building blocks of the installer (see install_files.h).

#include "installer/install_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "entry/verify_installed.h"
#include "flatdb/flatdb.h"
#include "include/brp_storage.h"
#include "include/velk/containers.h"
#include "include/velk/flatdb.h"
#include "include/velk/records.h"
#include "include/velk/whitelist.h"
#include "shared-storage/dumper/dump.h"
#include "shared-storage/dumper/region_file.h"
#include "util/bytes.h"
#include "util/pcre_image.h"

namespace velk::install::detail {

using velk::dump::FileHeader;
using velk::dump::MappedHeader;

namespace {

// One file descriptor, closed when the holder goes unless released.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void release() { fd_ = -1; }

 private:
  int fd_;
};

}  // namespace

void fail_errno(const std::string& step, const std::string& what, int err) {
  throw StepError(step, what + ": " + std::strerror(err));
}

// ---- Files ------------------------------------------------------------------

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

timespec mtime_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return timespec{0, 0};
  return st.st_mtim;
}

namespace {

void write_all(const std::string& step, int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fail_errno(step, "cannot write " + path, w < 0 ? errno : EIO);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

UniqueFd create_new(const std::string& step, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.ok()) fail_errno(step, "cannot create " + path, errno);
  // The mode must not depend on the caller's umask: every worker reads it.
  if (::fchmod(fd.get(), 0644) != 0) fail_errno(step, "cannot set the mode of " + path, errno);
  return fd;
}

void sync_and_close(const std::string& step, UniqueFd& fd, const std::string& path) {
  if (::fsync(fd.get()) != 0) fail_errno(step, "cannot sync " + path, errno);
  if (::close(fd.get()) != 0) {
    const int err = errno;
    fd.release();
    fail_errno(step, "cannot close " + path, err);
  }
  fd.release();
}

}  // namespace

void copy_file(const std::string& step, const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) fail_errno(step, "cannot open " + from, errno);
  UniqueFd out = create_new(step, to);
  std::unique_ptr<char[]> buf(new char[1 << 16]);
  for (;;) {
    const ssize_t r = ::read(in.get(), buf.get(), 1 << 16);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail_errno(step, "cannot read " + from, errno);
    if (r == 0) break;
    write_all(step, out.get(), buf.get(), static_cast<size_t>(r), to);
  }
  sync_and_close(step, out, to);
}

void write_new_file(const std::string& step, const std::string& path, const std::string& bytes) {
  UniqueFd out = create_new(step, path);
  write_all(step, out.get(), bytes.data(), bytes.size(), path);
  sync_and_close(step, out, path);
}

void fsync_path(const std::string& step, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) fail_errno(step, "cannot open " + path, errno);
  if (::fsync(fd.get()) != 0) fail_errno(step, "cannot sync " + path, errno);
}

void set_mtime(const std::string& step, const std::string& path, timespec t) {
  // Access time: left as it is.
  const timespec times[2] = {{0, UTIME_OMIT}, t};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    fail_errno(step, "cannot set the time of " + path, errno);
}

void make_dirs(const std::string& step, const std::string& root, const std::string& rel,
               std::vector<std::string>* created) {
  std::string path = root;
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    path += '/';
    path.append(rel, start, end - start);
    start = end + 1;
    if (is_dir(path)) continue;
    if (::mkdir(path.c_str(), 0755) != 0) fail_errno(step, "cannot create the directory " + path, errno);
    created->push_back(path);
    // Workers must enter it, whatever the installer's umask.
    if (::chmod(path.c_str(), 0755) != 0) fail_errno(step, "cannot set the mode of " + path, errno);
  }
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// ---- Mapped dumps -----------------------------------------------------------

namespace {

bool region_header(const std::string& path, UniqueFd* fd, FileHeader* h) {
  *fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd->ok() && velk::dump::read_file_header(fd->get(), h);
}

// Walks the relocation records of the region dump open at fd (header h) in
// batches; fn gets each record and returns false to stop. False when a
// record is short or lies outside the region.
template <class Fn>
bool for_each_relocation(int fd, const FileHeader& h, Fn&& fn) {
  constexpr uint64_t kBatch = 4096;
  std::unique_ptr<brp_relocation[]> recs(new brp_relocation[kBatch]);
  for (uint64_t i = 0; i < h.relocation_count;) {
    const uint64_t n = std::min<uint64_t>(kBatch, h.relocation_count - i);
    const size_t bytes = static_cast<size_t>(n * sizeof(brp_relocation));
    if (velk::dump::read_at(fd, recs.get(), bytes, sizeof(FileHeader) + i * sizeof(brp_relocation)) != bytes)
      return false;
    for (uint64_t k = 0; k < n; ++k) {
      const uint64_t word = recs[k].word_offset;
      const uint64_t target = recs[k].target_offset;
      if (word > h.region_size || h.region_size - word < 8 || target >= h.region_size) return false;
      if (!fn(word, target)) return false;
    }
    i += n;
  }
  return true;
}

// A shared, writable mapping of a whole file, unmapped on every path out.
class SharedMap {
 public:
  SharedMap(int fd, uint64_t len) : len_(len) {
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) p_ = static_cast<uint8_t*>(p);
  }
  ~SharedMap() {
    if (p_ != nullptr) ::munmap(p_, len_);
  }
  SharedMap(const SharedMap&) = delete;
  SharedMap& operator=(const SharedMap&) = delete;
  uint8_t* get() const { return p_; }

 private:
  uint8_t* p_ = nullptr;
  uint64_t len_;
};

}  // namespace

uint64_t mapped_length(const std::string& region_dump) {
  UniqueFd fd(-1);
  FileHeader h;
  if (!region_header(region_dump, &fd, &h)) return 0;
  return velk::dump::kMappedHeaderSize + h.region_size;
}

uint64_t mapped_address(const std::string& mapped_dump) {
  UniqueFd fd(::open(mapped_dump.c_str(), O_RDONLY | O_CLOEXEC));
  MappedHeader h;
  if (!fd.ok() || velk::dump::read_at(fd.get(), &h, sizeof h, 0) != sizeof h || h.magic != velk::dump::kDumpMagic)
    return 0;
  return h.mmap_ptr;
}

void build_mapped_dump(const std::string& step, const std::string& region_dump, const std::string& mapped,
                       uint64_t base) {
  // The builder writes its destination in place through a shared mapping:
  // it only ever runs on a new file inside the staging directory.
  if (exists(mapped)) throw StepError(step, mapped + " exists already");
  if (brp_create_mmap_dump(region_dump.c_str(), mapped.c_str()) != 0)
    throw StepError(step, "cannot build the mapped dump of " + region_dump);

  UniqueFd src(-1);
  FileHeader fh;
  if (!region_header(region_dump, &src, &fh)) throw StepError(step, region_dump + ": not a region dump");
  UniqueFd dst(::open(mapped.c_str(), O_RDWR | O_CLOEXEC));
  if (!dst.ok()) fail_errno(step, "cannot open " + mapped, errno);
  // The builder's mode is subject to the umask; every worker reads it.
  if (::fchmod(dst.get(), 0644) != 0) fail_errno(step, "cannot set the mode of " + mapped, errno);
  const uint64_t len = velk::dump::kMappedHeaderSize + fh.region_size;
  struct stat st;
  if (::fstat(dst.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != len)
    throw StepError(step, mapped + ": not the length of a mapped dump of " + region_dump);
  SharedMap map(dst.get(), len);
  if (map.get() == nullptr) fail_errno(step, "cannot map " + mapped, errno);

  auto* mh = reinterpret_cast<MappedHeader*>(map.get());
  if (mh->magic != velk::dump::kDumpMagic || mh->header_size != velk::dump::kMappedHeaderSize ||
      mh->data_size != fh.region_size)
    throw StepError(step, mapped + ": the builder's header does not describe " + region_dump);
  uint8_t* data = map.get() + velk::dump::kMappedHeaderSize;
  const uint64_t old_data = mh->mmap_ptr + velk::dump::kMappedHeaderSize;
  const uint64_t new_data = base + velk::dump::kMappedHeaderSize;
  uint64_t bad_word = UINT64_MAX;
  const bool ok = for_each_relocation(src.get(), fh, [&](uint64_t word, uint64_t target) {
    // Each listed word holds the builder's pointer to its target; anything
    // else means the file is not what the records describe.
    if (velk::load_le<uint64_t>(data + word) != old_data + target) {
      bad_word = word;
      return false;
    }
    velk::store_le<uint64_t>(data + word, new_data + target);
    return true;
  });
  if (!ok) {
    throw StepError(step, bad_word != UINT64_MAX
                              ? mapped + ": the word at offset " + std::to_string(bad_word) + " is not a relocated pointer"
                              : region_dump + ": bad relocation record");
  }
  mh->mmap_ptr = base;
  // fsync writes the pages the shared mapping dirtied, too.
  if (::fsync(dst.get()) != 0) fail_errno(step, "cannot sync " + mapped, errno);
}

// ---- Script list ------------------------------------------------------------

namespace {

// The NUL-terminated text at p when it lies wholly inside span, else null.
const char* text_in(const velk_region_span& span, const void* p) {
  if (!span.holds(p, 1)) return nullptr;
  const uint64_t room = span.base + span.size - reinterpret_cast<uintptr_t>(p);
  return std::memchr(p, '\0', room) != nullptr ? static_cast<const char*>(p) : nullptr;
}

// Walks a string map stored in a region without trusting it: every bucket,
// node, key and value read must lie inside the region, and the walk stops
// after as many nodes as the region can hold (a cycle would not end).
bool walk_region_map(const velk_region_span& span, const velk_map_str* map, ListEntries* out) {
  const map_core core = map->core;
  if (core.bucket_count == 0) return core.buckets == nullptr || span.holds(core.buckets, 1);
  if (!span.holds(core.buckets, uint64_t{core.bucket_count} * sizeof(map_bucket))) return false;
  uint64_t budget = span.max_records(sizeof(map_node));
  for (uint32_t b = 0; b < core.bucket_count; ++b) {
    const map_node* node = velk::load_le<map_node*>(reinterpret_cast<const uint8_t*>(core.buckets) + b * sizeof(map_bucket));
    while (node != nullptr) {
      if (budget-- == 0 || !span.holds(node, sizeof(map_node))) return false;
      const char* key = text_in(span, reinterpret_cast<const uint8_t*>(node) + MAP_NODE_KEY_OFFSET);
      const void* value = node->value;
      if (key == nullptr || !span.holds(value, sizeof(char*))) return false;
      const void* base = velk::load_le<const void*>(value);
      if (base == nullptr) {
        out->emplace_back(key, std::nullopt);
      } else {
        const char* text = text_in(span, base);
        if (text == nullptr) return false;
        out->emplace_back(key, std::string(text));
      }
      node = node->next;
    }
  }
  return true;
}

}  // namespace

bool read_script_list(const std::string& path, ListEntries* out) {
  out->clear();
  void* region = velk_open_dump_region(path.c_str());
  if (region == nullptr) return false;
  const velk_region_span span = velk_region_span::of(region);
  const auto* root = static_cast<const velk_map_str*>(brp_get_pointer_with_number(region, 0));
  const bool ok = span.holds(root, sizeof *root) && walk_region_map(span, root, out);
  std::free(region);
  if (!ok) out->clear();
  return ok;
}

// ---- Checks of staged files ---------------------------------------------------

namespace {



std::string check_mapped_dump(const std::string& path, const std::string& region_dump) {
  const uint64_t at = mapped_address(path);
  if (at == 0) return "is not a mapped dump";
  void (*release)(void*) = nullptr;
  void* mapped = velk_open_mapped_region(path.c_str(), &release);
  if (mapped == nullptr) return "does not map at its address " + std::to_string(at);
  std::string why;
  if (reinterpret_cast<uintptr_t>(mapped) != at + velk::dump::kMappedHeaderSize) why = "maps elsewhere than its address";

  UniqueFd src(-1);
  FileHeader fh;
  void* restored = why.empty() ? velk_open_dump_region(region_dump.c_str()) : nullptr;
  if (why.empty() && (restored == nullptr || !region_header(region_dump, &src, &fh)))
    why = "its region dump " + region_dump + " does not restore";
  if (why.empty()) {
    // The restored region with every relocated word set for the mapped
    // address must be the mapped region byte for byte.
    const uint64_t size = fh.region_size;
    std::unique_ptr<uint8_t[]> want(new uint8_t[size]);
    std::memcpy(want.get(), restored, size);
    const uint64_t data = at + velk::dump::kMappedHeaderSize;
    if (!for_each_relocation(src.get(), fh, [&](uint64_t word, uint64_t target) {
          velk::store_le<uint64_t>(want.get() + word, data + target);
          return true;
        }))
      why = "its region dump has a bad relocation record";
    else if (std::memcmp(want.get(), mapped, size) != 0)
      why = "differs from the region its region dump restores to";
  }
  std::free(restored);
  release(mapped);
  return why;
}




}  // namespace

std::string verify_staged_file(const std::string& path, FileKind kind, const std::string& region_dump) {
  // The engine's complete check of the file's form first: everything a
  // worker will trust without checking it again.
  char why[512];
  if (!velk_verify_installed_file(path.c_str(), why, sizeof why)) return why;
  // A mapped dump must moreover be its region dump, relocated for its
  // address, byte for byte.
  if (kind == FileKind::mapped_dump) return check_mapped_dump(path, region_dump);
  return "";
}

}  // namespace velk::install::detail
