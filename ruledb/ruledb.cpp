// Rule database module state (see ruledb.h).
#include "ruledb/ruledb.h"

#include <cstdlib>
#include <cstring>

#include "containers/containers.h"
#include "include/brp_storage.h"
#include "include/velk/params.h"

// Holds the database in use as globals that change together: the root, its region with size and
// release function, and the views. Installing a region root aims the views into that root, while
// the static root leaves them null, so a lookup through a view finds nothing in flat mode. Both
// installs and the clear advance the generation.
velk_global_data* velk_root = nullptr;
velk_global_data velk_static_root;
void* velk_rule_region = nullptr;
void (*velk_region_free)(void*) = std::free;
uint64_t velk_ruledb_generation = 0;
uint64_t velk_rule_region_size = 0;

velk_param_pattern* velk_db_param_patterns = nullptr;
velk_map_ptr* velk_db_functions = nullptr;
velk_map_ptr* velk_db_domains = nullptr;
velk_map_ptr* velk_db_func_extra = nullptr;
velk_fp_set* velk_db_fp_set = nullptr;
velk_rev_ordered_set* velk_db_targets = nullptr;

namespace {

void clear_views() {
  velk_db_param_patterns = nullptr;
  velk_db_functions = nullptr;
  velk_db_domains = nullptr;
  velk_db_func_extra = nullptr;
  velk_db_fp_set = nullptr;
  velk_db_targets = nullptr;
}

}  // namespace

VELK_API velk_global_data* velk_get_global_data(void) { return velk_root; }

int velk_ruledb_install_root(velk_global_data* root, void* region, void (*release)(void*)) {
  if (root == nullptr) return -1;
  // Comes after the null check, so a refused install leaves the generation as it was.
  ++velk_ruledb_generation;
  velk_root = root;
  velk_rule_region = region;
  velk_rule_region_size = region != nullptr ? brp_get_region_size(region) : 0;
  velk_region_free = release != nullptr ? release : std::free;
  // Writes into the region itself, so its memory must be writable even when it is a mapped dump.
  std::memset(static_cast<void*>(&root->whitelist), 0, sizeof root->whitelist);
  velk_db_param_patterns = root->param_patterns;
  velk_db_functions = &root->functions;
  velk_db_domains = &root->domains;
  velk_db_func_extra = &root->func_extra;
  velk_db_fp_set = &root->fp_set;
  velk_db_targets = &root->targets;
  return 0;
}

void velk_ruledb_install_static_root() {
  ++velk_ruledb_generation;
  velk_root = &velk_static_root;
  std::memset(static_cast<void*>(&velk_static_root.whitelist), 0,
              sizeof velk_static_root.whitelist);
  // Views left from an earlier region root would otherwise still point into that region.
  clear_views();
}

void velk_ruledb_clear_root() {
  ++velk_ruledb_generation;
  if (velk_root != nullptr) {
    // Must precede the release below: a region root lies inside the memory about to be freed. For
    // the static root, this is what empties it.
    std::memset(static_cast<void*>(velk_root), 0, sizeof *velk_root);
    velk_root = nullptr;
  }
  if (velk_rule_region != nullptr) {
    velk_region_free(velk_rule_region);
    velk_rule_region = nullptr;
  }
  velk_rule_region_size = 0;
  // Reset only after the release above has used the region's own function.
  velk_region_free = std::free;
  clear_views();
}

// The hooked-function lookup: the function dictionary of the loaded root.
// The dictionary view is null while no region database is loaded and in
// flat mode, which carries no dictionary. Values lie unaligned inside the
// region: they are copied byte by byte.
VELK_API char* velk_is_function_hooked(const char* name, char* out) {
  if (velk_db_functions == nullptr || name == nullptr) return nullptr;
  const void* code = map_get_(&velk_db_functions->core, name);
  if (code == nullptr) return nullptr;
  // The caller's buffer must hold sizeof(velk_func_code) bytes; it is left untouched when the
  // lookup returns null.
  std::memcpy(out, code, sizeof(velk_func_code));
  return out;
}
