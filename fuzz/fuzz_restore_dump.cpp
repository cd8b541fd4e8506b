// libFuzzer harness for the two readers of region dump files:
// brp_restore_dump and the mapped-dump builder brp_create_mmap_dump (whose
// output is then loaded with brp_restore_mmap_dump).
//
// The first input byte picks the shape of the file:
//   even  the remaining bytes are the file, as they are;
//   odd   the remaining bytes are [N (1 byte)] [N relocation records] [plain
//         region]; the harness writes a well-formed header with the right
//         checksum and scrambles the region with BRP_SCRAMBLE_KEY, so that
//         fuzzed relocation records get past the checksum and reach the
//         bounds checks.
// Every region read is then taken as the loader takes one
// (velk_fuzz::check_region): its header checked, the region checks run, and
// a sound rule database installed and checked with a round of calls.
// Files live in a memfd, reached through /proc/self/fd.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_support.h"
#include "include/brp_storage.h"
#include "shared-storage/dumper/dump.h"
#include "shared-storage/region.h"

namespace {

void put_le(std::vector<uint8_t>& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> well_formed(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  if (n < 1) return out;
  const size_t count = p[0];
  const size_t records = count * 16;
  if (n < 1 + records + 1) return out;
  const uint8_t* plain = p + 1 + records;
  const size_t size = n - 1 - records;
  out.push_back(28);
  put_le(out, size, 8);
  put_le(out, velk::dump::checksum_bytewise(0, plain, size), 4);
  put_le(out, count, 8);
  out.insert(out.end(), p + 1, p + 1 + records);
  const size_t data = out.size();
  out.resize(data + size);
  uint8_t c1 = 0, c2 = 0;
  velk::dump::scramble(plain, out.data() + data, size, 0, BRP_SCRAMBLE_KEY, &c1, &c2);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static velk_fuzz::MemFile src("velk-fuzz-dump");
  static velk_fuzz::MemFile dst("velk-fuzz-mapped");
  if (src.fd < 0 || dst.fd < 0 || size < 1) return 0;
  std::vector<uint8_t> file =
      (data[0] & 1) ? well_formed(data + 1, size - 1) : std::vector<uint8_t>(data + 1, data + size);
  if (!src.put(file.data(), file.size())) return 0;

  uint64_t region_size = 0;
  if (void* r = velk::dump::restore_dump(src.path, BRP_SCRAMBLE_KEY, &region_size))
    velk_fuzz::check_region(r, region_size, std::free);

  if (ftruncate(dst.fd, 0) != 0) return 0;
  if (brp_create_mmap_dump(src.path, dst.path) == 0) {
    void (*release)(void*) = nullptr;
    if (void* r = velk::dump::restore_mmap_dump(dst.path, &release, &region_size))
      velk_fuzz::check_region(r, region_size, release != nullptr ? release : mmapdumpfile_free);
  }
  return 0;
}
