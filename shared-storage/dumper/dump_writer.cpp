// Region dump writer (brp_dump_area).
//
// The writer finds the region's pointers by comparing it with its twin (the
// same region built at another address): where the copies differ, a pointer
// word into the region must cover the first differing byte. Pointers into a
// user-space region have their two top bytes equal (zero) in both copies, so
// a differing byte lies at most six bytes past the word's start; the search
// looks that far back and no further. The region and the twin are only read.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "shared-storage/dumper/dump.h"
#include "util/bytes.h"
#include "util/file.h"

namespace {

using namespace velk::dump;

// Calls emit(word offset, target offset) for every pointer word found, in
// increasing order of word offset.
template <class Emit>
void find_pointers(const uint8_t* region, const uint8_t* twin, uint64_t size, Emit&& emit) {
  const uint64_t start = reinterpret_cast<uintptr_t>(region);
  uint64_t pos = 0;
  while (pos < size) {
    // Equal bytes are data; skip them a word at a time where possible.
    if (pos + 8 <= size && velk::load_le<uint64_t>(region + pos) == velk::load_le<uint64_t>(twin + pos)) {
      pos += 8;
      continue;
    }
    if (region[pos] == twin[pos]) {
      ++pos;
      continue;
    }
    bool found = false;
    for (uint64_t back = 0; back <= 6 && back <= pos; ++back) {
      const uint64_t w = pos - back;
      if (w + 8 >= size) continue;  // a word ending on the last byte never qualifies
      const uint64_t v = velk::load_le<uint64_t>(region + w);
      if (v >= start && v - start < size) {
        emit(w, v - start);
        pos = w + 8;
        found = true;
        break;
      }
    }
    if (!found) ++pos;
  }
}

// Buffered writing to a descriptor that remembers whether any write failed.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  void put(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
      if (used_ == sizeof buf_) flush();
      size_t k = sizeof buf_ - used_;
      if (k > n) k = n;
      std::memcpy(buf_ + used_, b, k);
      used_ += k;
      b += k;
      n -= k;
    }
  }
  // Space for up to `room` bytes written directly, then commit(n).
  uint8_t* reserve(size_t room) {
    if (sizeof buf_ - used_ < room) flush();
    return buf_ + used_;
  }
  void commit(size_t n) { used_ += n; }
  void flush() {
    size_t off = 0;
    while (off < used_ && !failed_) {
      const ssize_t r = ::write(fd_, buf_ + off, used_ - off);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) failed_ = true;
      else off += static_cast<size_t>(r);
    }
    used_ = 0;
  }
  bool failed() const { return failed_; }
  static constexpr size_t kCapacity = 64 * 1024;

 private:
  int fd_;
  size_t used_ = 0;
  bool failed_ = false;
  uint8_t buf_[kCapacity];
};

}  // namespace

int brp_dump_area(void* region, void* twin, const char* path, int key) {
  const uint64_t size = brp_get_region_size(region);
  if (size == 0) return 0;  // not a region of algorithm 0; nothing is created
  velk::unique_fd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.ok()) return -1;
  const auto* r = static_cast<const uint8_t*>(region);
  const auto* t = static_cast<const uint8_t*>(twin);
  const auto k = static_cast<uint8_t>(key);

  uint64_t count = 0;
  find_pointers(r, t, size, [&](uint64_t, uint64_t) { ++count; });

  auto* out = new (std::nothrow) Writer(fd.get());
  if (out == nullptr) return -1;
  FileHeader h;
  h.magic = kDumpMagic;
  h.region_size = size;
  h.checksum = checksum(0, r, size);
  h.relocation_count = count;
  out->put(&h, sizeof h);
  find_pointers(r, t, size, [&](uint64_t word, uint64_t target) {
    brp_relocation rec;
    rec.word_offset = word;
    rec.target_offset = target;
    out->put(&rec, sizeof rec);
  });
  uint8_t prev1 = 0;
  uint8_t prev2 = 0;
  for (uint64_t pos = 0; pos < size;) {
    const size_t n = static_cast<size_t>(size - pos < Writer::kCapacity ? size - pos : Writer::kCapacity);
    scramble(r + pos, out->reserve(n), n, pos, k, &prev1, &prev2);
    out->commit(n);
    pos += n;
  }
  out->flush();
  const bool failed = out->failed();
  delete out;
  // A dump that did not reach the disk whole is reported, not passed off as
  // written: the reader would reject it anyway.
  if (::close(fd.release()) != 0 || failed) return -1;
  return 0;
}
