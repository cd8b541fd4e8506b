// Writer of rules white-list files (see whitelist_writer.h).

#include "rulewriter/whitelist_writer.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "ruledb/whitelist.h"

namespace velk::rw {

namespace {

// Builds white-list file images in memory and writes them to disk as a separate step. Both image
// functions start with the version field and append one record per entry; version 4 then adds
// filler records if asked. Both end in finish(), so trailing bytes come after any padding, and
// truncation is applied last to the whole image.
static_assert(sizeof(velk_wl_v3_record) == wl_v3_record_size);

void put_u32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, sizeof b);  // the format is little-endian, as the host
  out.append(b, sizeof b);
}

void put_u16(std::string& out, uint16_t v) {
  char b[2];
  std::memcpy(b, &v, sizeof b);
  out.append(b, sizeof b);
}

void put_v4_record(std::string& out, const WlRecord& r) {
  std::string field = r.name;
  if (r.terminated) field.push_back('\0');
  // The terminator is added before the resize, so a short length can cut it off: "a.php" is 6
  // bytes with its NUL, length 3 leaves "a.p", and length 10 adds four more zeros.
  if (r.name_field_len) field.resize(*r.name_field_len, '\0');
  if (field.size() > 0xFFFF) throw std::invalid_argument("white-list v4 name field over 65535 bytes");
  if (r.ids.size() > 0xFF) throw std::invalid_argument("white-list v4 record with more than 255 ids");
  put_u16(out, static_cast<uint16_t>(field.size()));
  out += field;
  // An overriding count changes this byte alone; the ids that follow are still written in full.
  out.push_back(static_cast<char>(r.count ? *r.count : static_cast<uint8_t>(r.ids.size())));
  for (uint32_t id : r.ids) put_u32(out, id);
}

std::string finish(std::string out, const WlFileOptions& opts) {
  out += opts.trailing;
  // Truncation can only shorten the image; a limit at or above its size changes nothing.
  if (opts.truncate_to && *opts.truncate_to < out.size()) out.resize(*opts.truncate_to);
  return out;
}

}  // namespace

std::string whitelist_v3_bytes(const std::vector<WlRecord>& records, const WlFileOptions& opts) {
  std::string out;
  put_u32(out, opts.api_ver.value_or(velk_wl_version_3));
  for (const WlRecord& r : records) {
    if (r.ids.size() > velk_wl_v3_id_count) throw std::invalid_argument("white-list v3 record with more than 32 ids");
    velk_wl_v3_record rec;
    // The zero fill supplies the name's terminator and the zeros after the last id.
    std::memset(&rec, 0, sizeof rec);
    if (r.terminated) {
      if (r.name.size() >= velk_wl_v3_name_size) throw std::invalid_argument("white-list v3 name too long");
      std::memcpy(rec.name, r.name.data(), r.name.size());
    } else {
      // An empty name has nothing to repeat and would make the modulo below divide by zero, so "x"
      // stands in.
      const std::string fill = r.name.empty() ? std::string("x") : r.name;
      for (size_t i = 0; i < velk_wl_v3_name_size; ++i) rec.name[i] = fill[i % fill.size()];
    }
    for (size_t i = 0; i < r.ids.size(); ++i) {
      const uint32_t id = r.ids[i];
      std::memcpy(reinterpret_cast<char*>(&rec) + offsetof(velk_wl_v3_record, ids) + i * sizeof id, &id, sizeof id);
    }
    out.append(reinterpret_cast<const char*>(&rec), sizeof rec);
  }
  return finish(std::move(out), opts);
}

std::string whitelist_v4_bytes(const std::vector<WlRecord>& records, const WlFileOptions& opts) {
  std::string out;
  put_u32(out, opts.api_ver.value_or(velk_wl_version_4));
  for (const WlRecord& r : records) put_v4_record(out, r);
  if (opts.pad_to) {
    // A filler record is 3 + L bytes with L >= 5 ("~pad" and its NUL).
    constexpr size_t min_filler = 3 + 5, max_filler = 3 + 0xFFFF;
    if (out.size() > *opts.pad_to) throw std::invalid_argument("white-list already larger than pad_to");
    while (out.size() < *opts.pad_to) {
      size_t left = *opts.pad_to - out.size();
      // This can fail only on the first pass, because the adjustment below never leaves a
      // remainder of 1 to 7 bytes.
      if (left < min_filler) throw std::invalid_argument("white-list pad_to cannot be reached");
      size_t take = left <= max_filler ? left : max_filler;
      // With 65540 bytes left, a largest filler of 65538 would strand 2 bytes, so 65532 are taken
      // and the last 8 form one minimal filler.
      if (left - take != 0 && left - take < min_filler) take = left - min_filler;
      put_v4_record(out, WlRecord("~pad").with_name_field_len(static_cast<uint16_t>(take - 3)));
    }
  }
  return finish(std::move(out), opts);
}

void write_bytes_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path);
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first in the test so that the file is closed even after a short write; it also
  // reports errors from flushing buffered data.
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace velk::rw
