// The current script (see script.h).

#include "context/script.h"

#include <cstring>

namespace {

// Characters of the tail an interpreter appends to an evaluated-code name:
// the line number in parentheses and the spaces around it.
bool in_tail_set(char c) { return (c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')'; }

void clear_script() {
  velk_cur_php_fname[0] = '\0';
  velk_cur_php_fname_len = 0;
  velk_cur_php_fname_raw = nullptr;
}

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

VELK_API void velk_free_cur_php_fname(void) { clear_script(); }

VELK_API const char* velk_get_cur_php_fname(void) { return velk_cur_php_fname; }

}  // extern "C"

velk_script_change velk_take_cur_php_fname(const char* name, int force) {
  if (name == nullptr) {
    clear_script();
    return velk_script_change::cleared;
  }
  if (name[0] == '[') {  // a placeholder, not a file
    if (force != 0 && velk_cur_php_fname[0] != '\0') {
      clear_script();
      return velk_script_change::cleared;
    }
    return velk_script_change::kept;
  }
  if (force == 0 && velk_cur_php_fname[0] != '\0' && std::strcmp(velk_cur_php_fname, name) == 0)
    return velk_script_change::kept;

  velk_cur_php_fname_raw = name;
  const size_t n = strnlen(name, velk_script_name_max);
  std::memmove(velk_cur_php_fname, name, n);  // the host may pass our own buffer
  velk_cur_php_fname[n] = '\0';
  velk_extract_correct_php_script_name(velk_cur_php_fname);
  velk_cur_php_fname_len = std::strlen(velk_cur_php_fname);
  return velk_script_change::set;
}

void velk_cur_script_dir_or_root(char (&dir)[VELK_PATH_MAX]) {
  const char* slash = std::strrchr(velk_cur_php_fname, '/');
  if (slash == nullptr) {
    dir[0] = '/';
    dir[1] = '\0';
    return;
  }
  velk_cur_script_dir_or_empty(dir);
}

void velk_cur_script_dir_or_empty(char (&dir)[VELK_PATH_MAX]) {
  const char* slash = std::strrchr(velk_cur_php_fname, '/');
  size_t n = slash != nullptr ? static_cast<size_t>(slash - velk_cur_php_fname) : 0;
  if (n > VELK_PATH_MAX - 1) n = VELK_PATH_MAX - 1;
  std::memcpy(dir, velk_cur_php_fname, n);
  dir[n] = '\0';
}
