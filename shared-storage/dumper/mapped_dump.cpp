// Mapped dump file: builder (brp_create_mmap_dump), loader
// (brp_restore_mmap_dump) and release (mmapdumpfile_free).
//
// The builder maps the destination shared and writes the region into it
// already descrambled, verified and relocated for the mapping's address. It
// writes the magic last: until the build has fully succeeded the file holds
// magic 0, which the loader refuses, so a failed build never leaves a file
// that loads.
//
// The loader maps the file private (copy-on-write) at its recorded address
// and never replaces an existing mapping: if the system puts it elsewhere it
// is unmapped again and the caller falls back to the region dump file. It
// checks the header's sizes against the file's length before mapping, so the
// region never extends beyond what the file holds.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "shared-storage/dumper/dump.h"
#include "util/file.h"

using namespace velk::dump;

namespace {

// Unmaps [addr, addr + len) and reports a failure through perror.
void unmap(void* addr, uint64_t len) {
  if (::munmap(addr, len) != 0) std::perror("munmap()");
}

}  // namespace

int brp_create_mmap_dump(const char* src_path, const char* dst_path) {
  velk::unique_fd src(velk_open_regular(src_path));
  if (!src.ok()) return -1;
  FileHeader h;
  if (!read_file_header(src.get(), &h)) return -1;
  const uint64_t size = h.region_size;
  const uint64_t total = size + kMappedHeaderSize;

  velk::unique_fd dst(::open(dst_path, O_CREAT | O_RDWR | O_CLOEXEC, 0644));
  if (!dst.ok()) {
    std::perror("open(dumpfile, O_CREAT | O_RDWR, 0644)");
    return -1;
  }
  if (::ftruncate(dst.get(), static_cast<off_t>(total)) != 0) {
    std::perror("ftruncate()");
    return -1;
  }
  // The bytes are written through a shared mapping; a page the file system
  // cannot back (a full disk, a quota) would raise SIGBUS at the first write
  // to it. So every block is reserved before the file is mapped, and a disk
  // without the room fails the build here, as an error.
  if (const int err = ::posix_fallocate(dst.get(), 0, static_cast<off_t>(total)); err != 0) {
    errno = err;
    std::perror("posix_fallocate()");
    return -1;
  }
  // From here until the build has succeeded the file holds magic 0, so no
  // failure leaves it loadable, not even a destination reused from an
  // earlier good build.
  const uint32_t no_magic = 0;
  if (::pwrite(dst.get(), &no_magic, sizeof no_magic, 0) != static_cast<ssize_t>(sizeof no_magic)) return -1;
  void* map = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, dst.get(), 0);
  if (map == MAP_FAILED) {
    std::perror("mmap()");
    return -1;
  }
  dst.reset();  // the mapping stays

  auto* mh = static_cast<MappedHeader*>(map);
  mh->magic = 0;
  mh->mmap_ptr = reinterpret_cast<uintptr_t>(map);
  mh->header_size = kMappedHeaderSize;
  mh->data_size = size;
  uint8_t* data = static_cast<uint8_t*>(map) + kMappedHeaderSize;
  if (!read_region(src.get(), h, data, BRP_SCRAMBLE_KEY, false, reinterpret_cast<uintptr_t>(data))) {
    unmap(map, total);
    return -1;
  }
  mh->magic = kDumpMagic;
  src.reset();
  unmap(map, total);  // the file is complete even if this fails
  return 0;
}

void* velk::dump::restore_mmap_dump(const char* path, void (**release)(void*), uint64_t* size) {
  velk::unique_fd fd(velk_open_regular(path));
  if (!fd.ok()) return nullptr;
  MappedHeader h;
  if (read_at(fd.get(), &h, sizeof h, 0) != sizeof h) return nullptr;
  if (h.magic != kDumpMagic || h.mmap_ptr == 0) return nullptr;
  // The region lies at offset 32 and spans data_size bytes; header size and
  // data size must describe a mapping that covers it and that the file holds.
  const uint64_t header_size = h.header_size;
  const uint64_t data_size = h.data_size;
  if (header_size < kMappedHeaderSize || header_size > kMaxRegionSize || data_size == 0 ||
      data_size >= kMaxRegionSize)
    return nullptr;
  const uint64_t len = header_size + data_size;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < len) return nullptr;
  auto* want = reinterpret_cast<void*>(static_cast<uintptr_t>(h.mmap_ptr));
  void* map = ::mmap(want, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) {
    std::perror("mmap()");
    return nullptr;
  }
  fd.reset();
  if (map != want) {
    unmap(map, len);  // the address is taken here: an ordinary outcome
    return nullptr;
  }
  *release = mmapdumpfile_free;
  if (size) *size = data_size;
  return static_cast<uint8_t*>(map) + kMappedHeaderSize;
}

void* brp_restore_mmap_dump(const char* path, void (**release)(void*)) {
  return velk::dump::restore_mmap_dump(path, release, nullptr);
}

void mmapdumpfile_free(void* region) {
  if (region == nullptr) return;
  auto* h = reinterpret_cast<const MappedHeader*>(static_cast<uint8_t*>(region) - kMappedHeaderSize);
  unmap(const_cast<MappedHeader*>(h), h->header_size + h->data_size);
}
