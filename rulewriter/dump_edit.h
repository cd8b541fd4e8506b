// Taking a region dump file apart and putting it back with a fresh
// checksum, for the tests and fuzz harnesses that damage what the checksum
// does not cover (the relocation records).
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <pcre.h>

#include "include/brp_storage.h"
#include "shared-storage/dumper/dump.h"
#include "util/bytes.h"

namespace velk::rw {

namespace dump_edit_detail {
inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}
}  // namespace dump_edit_detail
using dump_edit_detail::read_bytes;
using dump_edit_detail::write_bytes;

// A region dump taken apart: header, relocation records, plain region.
struct Dump {
  velk::dump::FileHeader header{};
  std::vector<brp_relocation> records;
  std::vector<uint8_t> plain;
};

inline Dump read_dump(const std::string& path) {
  const std::string bytes = read_bytes(path);
  Dump d;
  std::memcpy(&d.header, bytes.data(), sizeof d.header);
  d.records.resize(d.header.relocation_count);
  std::memcpy(d.records.data(), bytes.data() + sizeof d.header, d.records.size() * sizeof(brp_relocation));
  const size_t at = velk::dump::data_offset(d.header.relocation_count);
  d.plain.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + d.header.region_size));
  velk::dump::descramble(d.plain.data(), d.plain.size(), 0, static_cast<uint8_t>(BRP_SCRAMBLE_KEY), 0, 0);
  return d;
}

// Writes d back with a fresh checksum over its plain bytes, so only the
// relocation records can be at fault.
inline void write_dump(const std::string& path, Dump d) {
  d.header.relocation_count = d.records.size();
  d.header.checksum = velk::dump::checksum(0, d.plain.data(), d.plain.size());
  std::string out(sizeof d.header, '\0');
  std::memcpy(out.data(), &d.header, sizeof d.header);
  out.append(reinterpret_cast<const char*>(d.records.data()), d.records.size() * sizeof(brp_relocation));
  std::vector<uint8_t> stored(d.plain.size());
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  velk::dump::scramble(d.plain.data(), stored.data(), stored.size(), 0, static_cast<uint8_t>(BRP_SCRAMBLE_KEY), &p1, &p2);
  out.append(reinterpret_cast<const char*>(stored.data()), stored.size());
  write_bytes(path, out);
}

// The stale pointer values a writer leaves are addresses in its own copy;
// moving them to an address no process can map makes every pointer the
// restore does not rewrite fault when followed.
inline void move_stale_values(Dump* d) {
  constexpr uint64_t kNowhere = 0xdead000000000000ull;
  for (const brp_relocation& r : d->records) {
    if (r.word_offset <= d->plain.size() && d->plain.size() - r.word_offset >= 8)
      velk::store_le<uint64_t>(d->plain.data() + r.word_offset, kNowhere + r.target_offset);
  }
}

// ---- Stored expressions --------------------------------------------------

// The fixed head of a compiled PCRE 8 pattern, as far as the library's byte
// order conversion rewrites it: six u32, nine u16 (three spare u16 follow),
// then the tables pointer.
struct PcreHead {
  uint32_t u32[6];
  uint16_t u16[9];
  uint16_t spare[3];
  uint64_t tables;
  uint64_t nullpad;
};
static_assert(sizeof(PcreHead) == 64);

// Study block: size, flags, 32 bytes of start bits, minimum length.
inline constexpr size_t kStudyU32[] = {0, 4, 40};

inline constexpr uint32_t kPcreMagic = 0x50435245;  // "PCRE"

inline void* study_block(void* extra) {
  return velk::load_le<void*>(static_cast<unsigned char*>(extra) + offsetof(pcre_extra, study_data));
}

// Turns a stored expression into the form a host of the other byte order
// would have written.
inline void make_foreign(void* code, void* extra) {
  PcreHead h;
  std::memcpy(&h, code, sizeof h);
  for (int i = 0; i < 6; ++i) h.u32[i] = __builtin_bswap32(h.u32[i]);
  for (int i = 0; i < 9; ++i) h.u16[i] = __builtin_bswap16(h.u16[i]);
  std::memcpy(code, &h, sizeof h);
  if (extra == nullptr) return;
  auto* s = static_cast<unsigned char*>(study_block(extra));
  for (size_t at : kStudyU32) velk::store_le(s + at, __builtin_bswap32(velk::load_le<uint32_t>(s + at)));
}

}  // namespace velk::rw
