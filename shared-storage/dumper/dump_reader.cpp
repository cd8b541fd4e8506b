// Region dump reader (brp_restore_dump) and the reading steps it shares with
// the mapped-dump builder.
//
// The reader holds one buffer of the region's size and no other memory that
// grows with the file: it reads the data section block by block into the
// buffer, descrambles, checksums and relocates each block while it is in
// cache, streaming the relocation records beside it in small batches. Every
// record is checked against the buffer before its word is written.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "shared-storage/dumper/dump.h"
#include "util/bytes.h"
#include "util/file.h"

namespace velk::dump {

namespace {

// Blocks of this size stay in the second-level cache between the read, the
// descramble and the checksum.
constexpr size_t kBlockSize = 256 * 1024;

// Relocation records read per system call (32 KiB on the stack).
constexpr size_t kRecordBatch = 2048;

// Largest relocation count whose records and data section still end at a
// representable file offset.
constexpr uint64_t kMaxRelocations =
    (static_cast<uint64_t>(INT64_MAX) - sizeof(FileHeader) - kMaxRegionSize) / sizeof(brp_relocation);

}  // namespace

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
  if (out->relocation_count > kMaxRelocations) return false;
  // A file too short for its records and data section could only fail the
  // checksum; refusing it here keeps a damaged size field from costing a
  // region-sized allocation and a pass over it first.
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return false;
  return static_cast<uint64_t>(st.st_size) >= data_offset(out->relocation_count) + out->region_size;
}

namespace {

// The relocation records, streamed from file offset 21 in small batches.
class RelocationStream {
 public:
  RelocationStream(int fd, uint64_t count) : fd_(fd), remaining_(count) {}

  // Applies, in file order, every record up to the first whose word does
  // not end at or before `limit`. False on a short read or a record outside
  // the buffer's size bytes.
  bool apply(uint8_t* buf, uint64_t size, uint64_t base, uint64_t limit) {
    for (;;) {
      if (next_ == have_) {
        if (remaining_ == 0) return true;
        const size_t n = static_cast<size_t>(remaining_ < kRecordBatch ? remaining_ : kRecordBatch);
        if (read_at(fd_, batch_, n * sizeof batch_[0], at_) != n * sizeof batch_[0]) return false;
        at_ += n * sizeof batch_[0];
        remaining_ -= n;
        have_ = n;
        next_ = 0;
      }
      const uint64_t word = batch_[next_].word_offset;
      const uint64_t target = batch_[next_].target_offset;
      if (size < 8 || word > size - 8 || target >= size) return false;
      if (word + 8 > limit) return true;  // its bytes are not final yet
      velk::store_le<uint64_t>(buf + word, base + target);
      ++next_;
    }
  }

 private:
  int fd_;
  uint64_t remaining_;  // records not yet read from the file
  uint64_t at_ = sizeof(FileHeader);
  size_t have_ = 0;  // records in batch_
  size_t next_ = 0;  // first record of batch_ not yet applied
  brp_relocation batch_[kRecordBatch];
};

}  // namespace

bool read_region(int fd, const FileHeader& h, uint8_t* buf, uint8_t key, bool zeroed, uint64_t base) {
  const uint64_t size = h.region_size;
  const uint64_t at = data_offset(h.relocation_count);
  RelocationStream relocations(fd, h.relocation_count);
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
    if (!relocations.apply(buf, size, base, pos)) return false;
  }
  return sum == h.checksum && relocations.apply(buf, size, base, UINT64_MAX);
}

void* restore_dump(const char* path, uint8_t key, uint64_t* size_out) {
  velk::unique_fd fd(velk_open_regular(path));
  if (!fd.ok()) return nullptr;
  FileHeader h;
  if (!read_file_header(fd.get(), &h)) return nullptr;
  const uint64_t size = h.region_size;
  auto* buf = static_cast<uint8_t*>(std::calloc(size, 1));
  if (buf == nullptr) return nullptr;
  if (!read_region(fd.get(), h, buf, key, true, reinterpret_cast<uintptr_t>(buf))) {
    std::free(buf);
    return nullptr;
  }
  if (size_out) *size_out = size;
  return buf;
}

}  // namespace velk::dump

void* brp_restore_dump(const char* path, char key) {
  return velk::dump::restore_dump(path, static_cast<uint8_t>(key), nullptr);
}
