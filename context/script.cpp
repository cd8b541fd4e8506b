// The current script (see script.h).

#include "context/script.h"

#include <cstring>

#include "containers/containers.h"
#include "ruledb/ruledb.h"
#include "ruledb/whitelist.h"

namespace {

// Characters of the tail an interpreter appends to an evaluated-code name:
// the line number in parentheses and the spaces around it.
bool in_tail_set(char c) { return (c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')'; }

void clear_script() {
  velk_cur_php_fname[0] = '\0';
  velk_cur_php_fname_len = 0;
  velk_cur_php_fname_raw = nullptr;
}

// The map the current script's entry is chosen from when the caller gives
// none: the loaded rule database's white-list, or none when nothing is
// loaded.
velk_map_ptr* default_wl_map() { return velk_root != nullptr ? &velk_root->whitelist : nullptr; }

}  // namespace

extern "C" {

VELK_API char velk_cur_php_fname[VELK_PATH_MAX] = "";
VELK_API size_t velk_cur_php_fname_len = 0;
VELK_API const char* velk_cur_php_fname_raw = nullptr;

VELK_API void velk_extract_correct_php_script_name(char* name) {
  if (name == nullptr) return;
  char* colon = std::strchr(name, ':');
  if (colon == nullptr) return;
  *colon = '\0';
  const size_t len = static_cast<size_t>(colon - name);
  if (len == 0 || !in_tail_set(name[len - 1])) return;
  // Walk back over the tail; a name made only of tail characters is kept.
  size_t j = len - 1;
  while (in_tail_set(name[j])) {
    if (j == 0) return;
    --j;
  }
  // name[j] is the last character before the tail; only a tail that opens
  // with '(' is a line-number suffix.
  if (name[j + 1] == '(') name[j + 1] = '\0';
}

VELK_API void velk_set_cur_php_fname(const char* name, velk_map_ptr* wl_map, int force) {
  if (name == nullptr) {
    clear_script();
    velk_cur_script_wl = nullptr;
    return;
  }
  if (name[0] == '[') {  // a placeholder, not a file
    if (force != 0 && velk_cur_php_fname[0] != '\0') {
      clear_script();
      velk_cur_script_wl = nullptr;
    }
    return;
  }
  if (force == 0 && velk_cur_php_fname[0] != '\0' && std::strcmp(velk_cur_php_fname, name) == 0) return;

  velk_cur_php_fname_raw = name;
  const size_t n = strnlen(name, velk_script_name_max);
  std::memmove(velk_cur_php_fname, name, n);  // the host may pass our own buffer
  velk_cur_php_fname[n] = '\0';
  velk_extract_correct_php_script_name(velk_cur_php_fname);
  velk_cur_php_fname_len = std::strlen(velk_cur_php_fname);

  velk_map_ptr* map = wl_map != nullptr ? wl_map : default_wl_map();
  void* entry = nullptr;
  // The map may lie inside a rule region: its value is read with memcpy.
  if (map == nullptr || !velk::map_load(*map, velk_cur_php_fname, &entry)) entry = nullptr;
  velk_cur_script_wl = static_cast<const unsigned char*>(entry);
}

VELK_API void velk_free_cur_php_fname(void) { clear_script(); }

VELK_API const char* velk_get_cur_php_fname(void) { return velk_cur_php_fname; }

}  // extern "C"
