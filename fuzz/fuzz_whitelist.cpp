// libFuzzer harness for the rules white-list reader,
// velk_read_whitelist_from_file2, over both file versions (3 and 4).
//
// The input is the file itself. It is written to one memory file (memfd) of the
// process (rewritten for every input) and read into a fresh map with the
// YAML-like echo going to /dev/null. What was read is then used the way the
// rule match and the host use it, and checked:
//   - every entry and the global entry lie inside the bytes that were read,
//     and their ids are sorted largest first;
//   - every id an entry holds is white-listed while that entry is current
//     (and everything is, for an entry whose first id is 0 where that rule
//     applies);
//   - the current script is set by name, from the map, for every key and a
//     few fixed names, and a few ids are tested;
//   - a second read while a script entry is current leaves it on that
//     script's record of the new content.
// Everything is released afterwards, heap buffer included, so that
// LeakSanitizer sees a clean state after every input.

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "include/velk_engine.h"
#include "ruledb/whitelist.h"
#include "util/bytes.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_whitelist: %s\n", what);
  std::abort();
}

uint32_t id_at(const unsigned char* ids, size_t i) { return velk::load_le<uint32_t>(ids + i * 4); }

// An entry as the white-list test sees it under the version last read.
struct Entry {
  const unsigned char* ids;
  size_t count;
};

Entry entry_of(const unsigned char* e) {
  if (velk_wl_api_ver == velk_wl_version_3) return {e, velk_wl_v3_id_count};
  return {e + velk_wl_v4_count_size, e[0]};
}

// The entry lies inside the bytes that were read, and is sorted largest
// first (an entry is sorted only when some id is non-zero, and then all of
// it, zeros last; an all-zero entry is trivially sorted).
void check_entry(const unsigned char* e, size_t file_size) {
  const unsigned char* begin = velk_wl_buffer + sizeof(velk_wl_file_header);
  const unsigned char* end = velk_wl_buffer + file_size;
  if (e < begin || e >= end) fail("entry outside the file bytes");
  const Entry en = entry_of(e);
  if (en.ids + en.count * velk_wl_id_size > end) fail("entry ids run past the file bytes");
  for (size_t i = 1; i < en.count; ++i)
    if (id_at(en.ids, i - 1) < id_at(en.ids, i)) fail("entry ids not sorted largest first");
}

// Every id of the entry is white-listed while it is the current one.
void check_lookup(const unsigned char* e) {
  velk_cur_script_wl = e;
  const Entry en = entry_of(e);
  for (size_t i = 0; i < en.count; ++i) {
    if (velk_is_file_white_listed(id_at(en.ids, i)) != 1) fail("an id of the current entry is not white-listed");
  }
  // With version 3 an all-zero entry, and with version 4 a positive count
  // whose first id is 0, excludes every rule.
  if (en.count > 0 && id_at(en.ids, 0) == 0 && velk_is_file_white_listed(0xDEADBEEFu) != 1)
    fail("an entry whose first id is 0 does not exclude every rule");
  velk_cur_script_wl = nullptr;
}

const uint32_t probe_ids[] = {0, 1, 2, 7, 9, 100, 65535, 0x7FFFFFFFu, 0xFFFFFFFFu};
const char* const probe_names[] = {"", "index.php", "/var/www/index.php", "/var/www/a.php(12) : eval()'d code",
                                   "[no script]"};

void probe() {
  for (uint32_t id : probe_ids) (void)velk_is_file_white_listed(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const velk_fuzz::MemFile file("rules_whitelist");
  static const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) fail("cannot open /dev/null");
  if (!file.put(data, size)) fail("cannot write the memory file");

  velk_map_ptr map = {};
  velk_read_whitelist_from_file2(&map, file.path, devnull);

  // Entries and the global entry: placement, order, lookups.
  std::vector<std::string> keys;
  map_iter it = map_iter_();
  while (const char* key = map_next_(&map.core, &it)) {
    const void* value = map_value_(&it);
    if (value == nullptr) fail("map key without a value");
    const unsigned char* e;
    std::memcpy(&e, value, sizeof e);
    check_entry(e, size);
    check_lookup(e);
    keys.emplace_back(key);
  }
  if (velk_wl_global != nullptr) {
    check_entry(velk_wl_global, size);
    const Entry g = entry_of(velk_wl_global);
    velk_cur_script_wl = nullptr;
    for (size_t i = 0; i < g.count; ++i) {
      const uint32_t id = id_at(g.ids, i);
      if (id != 0 && velk_is_file_white_listed(id) != 1) fail("an id of the global entry is not white-listed");
    }
  }

  // The current script chosen by name, as at the start of a request.
  for (const std::string& key : keys) {
    velk_set_cur_php_fname(key.c_str(), &map, 1);
    probe();
  }
  for (const char* name : probe_names) {
    velk_set_cur_php_fname(name, &map, 1);
    probe();
  }
  velk_set_cur_php_fname(nullptr, nullptr, 1);
  probe();

  // A second read of the same file into the emptied map (the buffer is
  // reused or, past the static area, already the right size) while a script
  // entry is current, as when the rules are reloaded during a request: the
  // entry then names the script's record of the file just read, or none.
  if (!keys.empty()) velk_set_cur_php_fname(keys.front().c_str(), &map, 1);
  velk_free_rules_whitelist(&map);
  velk_read_whitelist_from_file(&map, file.path);
  if (velk_cur_script_wl != nullptr) {
    check_entry(velk_cur_script_wl, size);
    const void* value = map_get_(&map.core, velk_cur_php_fname);
    const unsigned char* e = nullptr;
    if (value != nullptr) std::memcpy(&e, value, sizeof e);
    if (e != velk_cur_script_wl) fail("the script entry after a reload is not the script's record");
  }
  probe();
  velk_free_rules_whitelist(&map);
  velk_free_wl_buffer();
  velk_set_cur_php_fname(nullptr, nullptr, 1);
  velk_wl_api_ver = velk_wl_version_3;
  return 0;
}
