// Region dump reader (brp_restore_dump) and the reading steps it shares with
// the mapped-dump builder.
//
// The reader holds one buffer of the region's size and no other memory that
// grows with the file: it reads the data section block by block into the
// buffer, descrambles and checksums each block while it is in cache, and only
// after the checksum matched streams the relocation records in small batches.
// Every record is checked against the buffer before its word is written.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "shared-storage/dumper/dump.h"
#include "util/bytes.h"

namespace velk::dump {

namespace {

// Blocks of this size stay in the second-level cache between the read, the
// descramble and the checksum.
constexpr size_t kBlockSize = 256 * 1024;

// Relocation records read per system call (32 KiB on the stack).
constexpr size_t kRecordBatch = 2048;

// Largest relocation count whose records and data section still end at a
// representable file offset.
constexpr uint64_t kMaxRelocations = (static_cast<uint64_t>(INT64_MAX) - sizeof(FileHeader) - kMaxRegionSize) / 16;

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

size_t read_at(int fd, void* buf, size_t n, uint64_t at) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, static_cast<uint8_t*>(buf) + done, n - done, static_cast<off_t>(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

bool read_file_header(int fd, FileHeader* out) {
  if (read_at(fd, out, sizeof *out, 0) != sizeof *out) return false;
  if (out->magic != kDumpMagic) return false;
  if (out->region_size == 0 || out->region_size >= kMaxRegionSize) return false;
  if (out->checksum == 0) return false;
  return out->relocation_count <= kMaxRelocations;
}

bool read_plain_region(int fd, uint64_t at, uint8_t* buf, uint64_t size, uint8_t key, bool zeroed, uint32_t* crc) {
  uint32_t sum = 0;
  uint8_t prev1 = 0;  // stored bytes just before the current block
  uint8_t prev2 = 0;
  bool at_end = false;
  for (uint64_t pos = 0; pos < size;) {
    const size_t want = static_cast<size_t>(size - pos < kBlockSize ? size - pos : kBlockSize);
    const size_t got = at_end ? 0 : read_at(fd, buf + pos, want, at + pos);
    if (pos == 0 && got == 0) return false;  // nothing at all
    if (got < want) {
      // Bytes the file does not hold are stored zeros, descrambled and
      // checksummed like the rest; the checksum then rejects the file.
      at_end = true;
      if (!zeroed) std::memset(buf + pos + got, 0, want - got);
    }
    const uint8_t next1 = buf[pos + want - 1];
    const uint8_t next2 = want > 1 ? buf[pos + want - 2] : prev1;
    descramble(buf + pos, want, pos, key, prev1, prev2);
    sum = checksum(sum, buf + pos, want);
    prev1 = next1;
    prev2 = next2;
    pos += want;
  }
  *crc = sum;
  return true;
}

bool apply_relocations(int fd, uint64_t count, uint8_t* buf, uint64_t size, uint64_t base) {
  brp_relocation batch[kRecordBatch];
  uint64_t at = sizeof(FileHeader);
  while (count > 0) {
    const size_t n = static_cast<size_t>(count < kRecordBatch ? count : kRecordBatch);
    if (read_at(fd, batch, n * sizeof batch[0], at) != n * sizeof batch[0]) return false;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t word = batch[i].word_offset;
      const uint64_t target = batch[i].target_offset;
      if (size < 8 || word > size - 8 || target >= size) return false;
      velk::store_le<uint64_t>(buf + word, base + target);
    }
    at += n * sizeof batch[0];
    count -= n;
  }
  return true;
}

}  // namespace velk::dump

using namespace velk::dump;

void* brp_restore_dump(const char* path, char key) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return nullptr;
  FileHeader h;
  if (!read_file_header(fd.get(), &h)) return nullptr;
  const uint64_t size = h.region_size;
  auto* buf = static_cast<uint8_t*>(std::calloc(size, 1));
  if (buf == nullptr) return nullptr;
  uint32_t crc = 0;
  if (!read_plain_region(fd.get(), data_offset(h.relocation_count), buf, size, static_cast<uint8_t>(key), true,
                         &crc) ||
      crc != h.checksum ||
      !apply_relocations(fd.get(), h.relocation_count, buf, size, reinterpret_cast<uintptr_t>(buf))) {
    std::free(buf);
    return nullptr;
  }
  return buf;
}
