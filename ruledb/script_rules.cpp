// Script rules store (see script_rules.h).
#include "ruledb/script_rules.h"

#include <cstdlib>
#include <cstring>

#include "containers/containers.h"
#include "include/brp_storage.h"
#include "include/velk/util.h"
#include "ruledb/region_check.h"
#include "shared-storage/dumper/region_file.h"
#include "util/opts.h"

velk_map_str* velk_script_list = nullptr;
void* velk_script_list_region = nullptr;
void (*velk_script_list_free)(void*) = nullptr;

velk_map_ptr velk_script_rules_cache;
velk_script_rules_slot velk_script_slot_any;
velk_script_rules_slot velk_script_slot_script;

namespace {

constexpr const char kScriptRulesDir[] = "phpvelk.compiled.rules/";
constexpr const char kListMapped[] = "autorules.slistdump";
constexpr const char kListDump[] = "autorules.slist";
constexpr const char kRulesMapped[] = ".sruledump";
constexpr const char kRulesDump[] = ".srule";

// "<options dir>phpvelk.compiled.rules/" + name; "" when it does not fit.
void list_path(char* out, const char* name) {
  char rel[VELK_PATH_MAX];
  std::memcpy(rel, kScriptRulesDir, sizeof kScriptRulesDir);
  std::memcpy(rel + sizeof kScriptRulesDir - 1, name, std::strlen(name) + 1);
  velk_opts_path(out, rel);
}

// The script list root of region, when it is a whole map inside it.
velk_map_str* list_root(void* region) {
  auto* root = static_cast<velk_map_str*>(brp_get_pointer_with_number(region, 0));
  return velk_region_span::of(region).holds(root, sizeof *root) ? root : nullptr;
}

void install_list(velk_map_str* root, void* region, void (*release)(void*)) {
  velk_free_script_list();
  velk_script_list = root;
  velk_script_list_region = region;
  velk_script_list_free = release;
}

// Entry 0 of a rule file's region when the chain it heads is whole: every
// record inside the region, and an end within as many steps as the region
// holds records (a cycle would keep the recognizer walking forever).
velk_rule* rule_chain(void* region) {
  auto* first = static_cast<velk_rule*>(brp_get_pointer_with_number(region, 0));
  if (first == nullptr) return nullptr;
  const velk_region_span span = velk_region_span::of(region);
  const uint64_t limit = span.max_records(sizeof(velk_rule));
  const velk_rule* r = first;
  for (uint64_t steps = 0; steps < limit; ++steps) {
    if (!span.holds(r, sizeof *r)) return nullptr;
    r = r->next;
    if (r == nullptr) return first;
  }
  return nullptr;
}

// A cache entry for the rule file's region, or null (the region is then
// released).
velk_script_rules* take_rules(void* region, void (*release)(void*)) {
  if (region == nullptr) return nullptr;
  velk_rule* first = rule_chain(region);
  if (first != nullptr) {
    auto* e = static_cast<velk_script_rules*>(std::malloc(sizeof(velk_script_rules)));
    if (e != nullptr) {
      e->first = first;
      e->region = region;
      e->release = release;
      return e;
    }
  }
  release(region);
  return nullptr;
}

// Directory, base name and suffix, appended into a zeroed buffer of which at
// most VELK_PATH_MAX - 1 bytes are filled, so the terminator always stays;
// a longer path is cut.
void rules_path(char* out, const char* dir, const char* base, const char* suffix) {
  std::memset(out, 0, VELK_PATH_MAX);
  uint64_t room = VELK_PATH_MAX - 1;
  velk_strnadd(out, dir, std::strlen(dir), VELK_PATH_MAX - 1, &room);
  velk_strnadd(out, base, std::strlen(base), VELK_PATH_MAX - 1, &room);
  velk_strnadd(out, suffix, std::strlen(suffix), VELK_PATH_MAX - 1, &room);
}

// Opens the rule files of base: the mapped dump, then the region dump.
velk_script_rules* open_rules(const char* base) {
  char dir[VELK_PATH_MAX];
  if (velk_opts_path(dir, kScriptRulesDir) != 0) return nullptr;
  char path[VELK_PATH_MAX];

  rules_path(path, dir, base, kRulesMapped);
  void (*release)(void*) = nullptr;
  void* region = velk_open_mapped_region(path, &release);
  if (velk_script_rules* e = take_rules(region, release)) return e;

  rules_path(path, dir, base, kRulesDump);
  region = velk_open_dump_region(path);
  if (region != nullptr && !velk_script_rules_region_sound(region)) {
    std::free(region);
    return nullptr;
  }
  return take_rules(region, std::free);
}

// The base name the list gives for name, when it is a text terminated
// inside the list's region; null otherwise.
const char* list_base_name(const char* name) {
  char* base = nullptr;
  if (!velk::map_load(*velk_script_list, name, &base) || base == nullptr) return nullptr;
  const velk_region_span span = velk_region_span::of(velk_script_list_region);
  if (!span.holds(base, 1)) return nullptr;
  const uint64_t room = span.base + span.size - reinterpret_cast<uintptr_t>(base);
  return std::memchr(base, '\0', room) != nullptr ? base : nullptr;
}

// Records in the cache that name has no usable rule file.
void remember_none(velk_script_rules_slot* slot, const char* name) {
  slot->entry = velk_script_rules_none();
  velk::map_put(velk_script_rules_cache, name, static_cast<void*>(velk_script_rules_none()));
}

}  // namespace

void velk_load_script_rules() {
  char path[VELK_PATH_MAX];
  list_path(path, kListMapped);
  void (*release)(void*) = nullptr;
  void* region = path[0] != '\0' ? velk_open_mapped_region(path, &release) : nullptr;
  if (region != nullptr) {
    if (velk_map_str* root = list_root(region)) {
      install_list(root, region, release);
      return;
    }
    release(region);
    velk_free_script_list();
  } else if (velk_script_list != nullptr) {
    return;  // the list loaded before stays in use
  }

  list_path(path, kListDump);
  region = path[0] != '\0' ? velk_open_dump_region(path) : nullptr;
  if (region == nullptr) return;
  if (!velk_script_list_region_sound(region)) {
    std::free(region);
    return;
  }
  if (velk_map_str* root = list_root(region)) {
    install_list(root, region, std::free);
    return;
  }
  std::free(region);
}

velk_script_rules* velk_get_script_rules(const char* name, const char* key) {
  if (velk_script_list == nullptr || key == nullptr || name == nullptr) return nullptr;
  velk_script_rules_slot* slot =
      name[0] == '*' && name[1] == '\0' ? &velk_script_slot_any : &velk_script_slot_script;
  if (slot->key != nullptr && slot->key == key)
    return slot->entry == velk_script_rules_none() ? nullptr : slot->entry;
  slot->key = key;

  void* cached = nullptr;
  if (velk::map_load(velk_script_rules_cache, name, &cached)) {
    slot->entry = static_cast<velk_script_rules*>(cached);
    if (slot->entry == velk_script_rules_none()) return nullptr;
    if (slot->entry != nullptr) return slot->entry;
  } else {
    slot->entry = nullptr;
  }

  const char* base = list_base_name(name);
  velk_script_rules* e = base != nullptr ? open_rules(base) : nullptr;
  if (e == nullptr) {
    remember_none(slot, name);
    return nullptr;
  }
  if (velk::map_put(velk_script_rules_cache, name, static_cast<void*>(e)) != 0) {
    // Out of memory: an entry the cache does not hold could never be
    // released, so give it up now.
    e->release(e->region);
    std::free(e);
    remember_none(slot, name);
    return nullptr;
  }
  slot->entry = e;
  return e;
}

void velk_reset_script_rules() {
  map_iter it = map_iter_();
  while (velk::map_next(velk_script_rules_cache, &it) != nullptr) {
    void* v = nullptr;
    std::memcpy(&v, velk_script_rules_cache.found, sizeof v);
    auto* e = static_cast<velk_script_rules*>(v);
    if (e == nullptr || e == velk_script_rules_none()) continue;
    if (e->region != nullptr && e->release != nullptr) e->release(e->region);
    std::free(e);
  }
  velk::map_clear(velk_script_rules_cache);
  velk_script_slot_any = {};
  velk_script_slot_script = {};
}

void velk_free_script_list() {
  if (velk_script_list_region != nullptr && velk_script_list_free != nullptr)
    velk_script_list_free(velk_script_list_region);
  velk_script_list_region = nullptr;
  velk_script_list_free = nullptr;
  velk_script_list = nullptr;
}
