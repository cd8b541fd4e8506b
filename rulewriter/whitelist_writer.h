// Writer of rules white-list files, both API versions, including damaged
// files for the reader's tests (names without a terminator, count bytes that
// promise more ids than the file holds, cut or padded files, any version
// number). The byte layout is the reader's (ruledb/whitelist.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::rw {

struct WlRecord {
  WlRecord(std::string n, std::vector<uint32_t> i = {}) : name(std::move(n)), ids(std::move(i)) {}

  // Damage, chainable: WlRecord("a.php", {1}).unterminated().with_count(3).
  WlRecord& unterminated() { terminated = false; return *this; }
  WlRecord& with_name_field_len(uint16_t len) { name_field_len = len; return *this; }
  WlRecord& with_count(uint8_t n) { count = n; return *this; }

  std::string name;
  // Ids in file order. Version 3: at most 32, the rest of the array is 0.
  // Version 4: any number up to 255 (the count byte).
  std::vector<uint32_t> ids;
  // false: the name field holds no terminator (version 3: the name is
  // repeated to fill all 4096 bytes; version 4: the field is exactly the
  // name's bytes).
  bool terminated = true;
  // Version 4: the name field's length L when it should differ from
  // name.size() + 1 (the field is then the name, zero-padded or cut to L).
  std::optional<uint16_t> name_field_len;
  // Version 4: the count byte when it should differ from ids.size().
  std::optional<uint8_t> count;
};

struct WlFileOptions {
  // Chainable setters: WlFileOptions().with_trailing("x").
  WlFileOptions& with_api_ver(uint32_t v) { api_ver = v; return *this; }
  WlFileOptions& with_trailing(std::string t) { trailing = std::move(t); return *this; }
  WlFileOptions& truncated_to(size_t n) { truncate_to = n; return *this; }
  WlFileOptions& padded_to(size_t n) { pad_to = n; return *this; }

  // The version field; by default the format's own (3 or 4).
  std::optional<uint32_t> api_ver;
  // Bytes appended after the records (a mis-sized version-3 file).
  std::string trailing;
  // Cut the file to this many bytes.
  std::optional<size_t> truncate_to;
  // Version 4 only: append filler records named "~pad" (no ids) until the
  // file is exactly this many bytes; throws std::invalid_argument when that
  // cannot be reached (fewer than 8 bytes left over, or already larger).
  std::optional<size_t> pad_to;
};

// Size of one version-3 record.
inline constexpr size_t wl_v3_record_size = 4228;

// File images. Throw std::invalid_argument for records the format cannot
// hold (a version-3 name of 4096 characters or more, more than 32 ids; a
// version-4 name field over 65535 bytes or more than 255 ids).
std::string whitelist_v3_bytes(const std::vector<WlRecord>& records, const WlFileOptions& opts = {});
std::string whitelist_v4_bytes(const std::vector<WlRecord>& records, const WlFileOptions& opts = {});

// Writes bytes to path (created or replaced); throws std::runtime_error.
void write_bytes_file(const std::string& path, const std::string& bytes);

}  // namespace velk::rw
