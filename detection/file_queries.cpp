// The host's small queries besides the chain checks: empty or missing files,
// included files marked dangerous, the global false positives, listings of
// the function dictionary and the chain groups, and one code-word
// builder. Each reads state other modules own and changes none
// of it (apart from the found member of the maps it consults).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "containers/containers.h"
#include "context/script.h"
#include "detection/detection.h"
#include "include/velk/params.h"
#include "include/velk/util.h"
#include "ruledb/ruledb.h"

namespace {

// The first character of a function dictionary value (its call-code letter).
// Values of maps inside a region may lie at any byte: read them bytewise.
char code_letter(const void* value) { return static_cast<const char*>(value)[0]; }

// Whether name is a key of the root's function dictionary.
bool is_function(velk_global_data* root, const char* name) {
  return velk::map_find(root->functions, name) != nullptr;
}

}  // namespace

VELK_API int32_t velk_check_null_file_size(const char* name) {
  if (name == nullptr || name[0] == '\0') return 1;

  // A name without '/' gives the empty base, against which a relative name
  // stays relative.
  char base[VELK_PATH_MAX];
  velk_cur_script_dir_or_empty(base);

  char resolved[VELK_PATH_MAX] = {};
  const char* path = resolved;
  if (velk_translate_to_real_path(name, base, resolved, sizeof resolved) != 0) {
    // Not resolved: the name itself, as the host gave it, if it fits a path
    // buffer (a longer one names no file the system would open).
    if (strnlen(name, VELK_PATH_MAX) >= VELK_PATH_MAX) return 1;
    path = name;
  }
  struct stat st;
  if (stat(path, &st) != 0) return 1;
  return st.st_size == 0 ? 1 : 0;
}

VELK_API int32_t velk_precheck_params_for_inclusion_rinit(const char* path) {
  if (velk_malware_dir_path == nullptr || path == nullptr) return 0;
  // The front script of a site is never reported, marked or not.
  if (std::strstr(path, "index.php") != nullptr) return 0;
  return velk_check_if_file_marked_as_danger(path, path, velk_malware_dir_fd) != 0 ? 1 : 0;
}

VELK_API int32_t velk_check_fp(const char* flow, int32_t length, int32_t wildcard) {
  if (velk_db_fp_set == nullptr) return 0;
  return velk_check_fp_inner(flow, length, wildcard, velk_db_fp_set);
}

VELK_API void velk_print_func_dict_letter(void) {
  velk_global_data* root = velk_root;
  if (root == nullptr) return;
  map_iter it = map_iter_();
  while (const char* name = velk::map_next(root->functions, &it))
    std::printf("%c\t%s\n", code_letter(map_value_(&it)), name);

  // Letters whose text names no hooked function are listed under the text.
  it = map_iter_();
  while (const char* key = velk::map_next(root->letters, &it)) {
    const char* text = static_cast<const char*>(map_value_(&it));
    if (!is_function(root, text)) std::printf("%c\t%s\n", key[0], text);
  }
}

VELK_API void velk_print_func_dict(void) {
  velk_global_data* root = velk_root;
  if (root == nullptr) return;
  bool printed[256] = {};
  map_iter it = map_iter_();
  while (const char* name = velk::map_next(root->functions, &it)) {
    const char letter = code_letter(map_value_(&it));
    const unsigned char index = static_cast<unsigned char>(letter);
    if (printed[index]) continue;
    const char key[2] = {letter, '\0'};
    const void* text = velk::map_find(root->letters, key);
    std::printf("%c\t%s\n", letter, text != nullptr ? static_cast<const char*>(text) : name);
    printed[index] = true;
  }
}

VELK_API void velk_print_groups_dict(void) {
  if (velk_root == nullptr) return;
  for (const velk_chain_group* g = velk_root->groups; g != nullptr; g = g->next) {
    if (g->always == 0) continue;
    const uint32_t id = g->id;
    std::printf("%d\t%s\n", static_cast<int>(id), g->name != nullptr ? g->name : "");
  }
}

VELK_API int32_t velk_is_eval_in_func_list(void) {
  if (velk_db_functions == nullptr) return 1;
  return velk::map_find(*velk_db_functions, "eval") != nullptr ? 1 : 0;
}

VELK_API uint32_t velk_make_anyop_old(uint8_t a, uint32_t b) {
  return 1u | (static_cast<uint32_t>(a) << 16) | ((b & 0xFFu) << 24);
}
