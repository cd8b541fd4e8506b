// Internal configuration, checked environment reading, switches and the
// rule database path (see config.h).

#include "context/config.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "containers/containers.h"
#include "util/file.h"
#include "util/util.h"

map_core velk_internal_config = {};
int32_t velk_test_env_flag = 0;
int32_t velk_exclude_list_opt = 1;
char velk_current_db_path[VELK_PATH_MAX] = "";

namespace {

// Files one line piece (NUL-terminated in place; a NUL byte inside the piece
// ends it there). Lines without '=' are ignored; a trimming or storing
// failure for lack of memory drops the line.
void take_line(char* line) {
  char* eq = std::strchr(line, '=');
  if (eq == nullptr) return;
  *eq = '\0';
  const velk::unique_heap<char> key{velk_my_strtrim(line)};
  const velk::unique_heap<char> value{velk_my_strtrim(eq + 1)};
  if (key.get() == nullptr || value.get() == nullptr) return;
  // Values differ in size, so an earlier one is removed rather than
  // overwritten in its node.
  map_remove_(&velk_internal_config, key.get());
  (void)map_set_(&velk_internal_config, key.get(), value.get(),
                 static_cast<int>(std::strlen(value.get()) + 1));
}

bool is_env_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

char* copy_text(const char* s) {
  const size_t n = std::strlen(s) + 1;
  char* out = static_cast<char*>(std::malloc(n));
  if (out != nullptr) std::memcpy(out, s, n);
  return out;
}

}  // namespace

extern "C" {

VELK_API void velk_free_internal_config(void) {
  map_deinit_(&velk_internal_config);
}

VELK_API void velk_read_internal_config(const char* path) {
  velk_free_internal_config();
  if (path == nullptr) return;
  const velk::unique_file file{velk_fopen_regular(path)};
  if (file.get() == nullptr) return;
  // One piece and its terminator; on the heap, as the host's threads may run
  // on small stacks.
  const velk::unique_heap<char> line{static_cast<char*>(std::malloc(velk_config_line_max + 1))};
  if (line.get() == nullptr) return;
  while (std::fgets(line.get(), static_cast<int>(velk_config_line_max + 1), file.get()) != nullptr)
    take_line(line.get());
}

VELK_API const char* velk_get_config_key(const char* key) {
  if (key == nullptr) return nullptr;
  return static_cast<const char*>(map_get_(&velk_internal_config, key));
}

VELK_API char* velk_getenv(const char* name, const char* def) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  const char* value = std::getenv(name);
  if (value != nullptr && value[0] != '\0') {
    const char* p = value;
    while (*p != '\0' && is_env_char(*p)) ++p;
    if (*p == '\0') return copy_text(value);
  }
  if (def != nullptr && def[0] != '\0') return copy_text(def);
  return nullptr;
}

VELK_API void velk_check_test_enabled(void) { velk_test_env_flag = 0; }

VELK_API int32_t velk_is_test_env_enabled(void) { return velk_test_env_flag; }

VELK_API void velk_set_exclude_list_opt(int32_t on) { velk_exclude_list_opt = on; }

VELK_API const char* velk_get_current_db_path(void) { return velk_current_db_path; }

}  // extern "C"

void velk_set_current_db_path(const char* path) {
  const size_t n = strnlen(path, VELK_PATH_MAX - 1);
  std::memmove(velk_current_db_path, path, n);
  std::memset(velk_current_db_path + n, 0, VELK_PATH_MAX - n);
}
