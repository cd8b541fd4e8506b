// Writers of the per-script rule files and of the script list (see
// script_rules_writer.h).

#include "rulewriter/script_rules_writer.h"

#include "include/velk/containers.h"
#include "include/velk/records.h"

namespace velk::rw {

namespace {

// Builds region files from a chain of rules or from a map of script names. Each public method
// passes write_region_files a lambda capturing the object; the lambda allocates through the
// RegionWriter and sets the region's root. The dump-only methods run the same builder and differ
// just in passing an empty second path.
void build_script_rules(const ScriptRules& s, detail::RegionWriter& w) {
  velk_rule* first = nullptr;
  velk_rule* prev = nullptr;
  for (const Rule& r : s.rules) {
    velk_rule* rec = w.rule(r);
    if (prev == nullptr) {
      first = rec;
    } else {
      // For rules A, B and C this sets A's next to B, then B's next to C; A has no predecessor and
      // becomes the root.
      prev->next = rec;
    }
    prev = rec;
  }
  w.set_root(first);
}

void build_script_list(const ScriptList& l, detail::RegionWriter& w) {
  auto* map = static_cast<velk_map_ptr*>(w.alloc(sizeof(velk_map_ptr)));
  w.set_root(map);
  for (const auto& [script, base] : l.entries) {
    char* value = w.text(base);
    // The stored value is the pointer returned by text(), not the characters, so the map gets the
    // address and size of the pointer variable.
    w.map_set(map, script, &value, sizeof value);
  }
}

}  // namespace

void ScriptRules::write(const std::string& srule_path) const {
  detail::write_region_files(srule_path, srule_path + "dump",
                             [this](detail::RegionWriter& w) { build_script_rules(*this, w); });
}

void ScriptRules::write_dump(const std::string& srule_path) const {
  detail::write_region_files(srule_path, std::string(),
                             [this](detail::RegionWriter& w) { build_script_rules(*this, w); });
}

void ScriptList::write(const std::string& slist_path) const {
  detail::write_region_files(slist_path, slist_path + "dump",
                             [this](detail::RegionWriter& w) { build_script_list(*this, w); });
}

void ScriptList::write_dump(const std::string& slist_path) const {
  detail::write_region_files(slist_path, std::string(),
                             [this](detail::RegionWriter& w) { build_script_list(*this, w); });
}

}  // namespace velk::rw
