// A worker as the installer's tests play it: a fresh process that loads the
// installed rules from ROOT exactly as the host does, checks two known
// calls and unloads.
//
//   velk_install_reader probe ROOT
//       One load. Prints one line:
//         load=<loader result> flat=<0|1> region=<mapped|restored|none>
//         list=<mapped|restored|none> scripts=<mapped>/<loaded>/<listed>
//         main=<chain id> script=<chain id>
//   velk_install_reader loop ROOT STOP_FILE [block]
//       Loads, checks and unloads in a loop until STOP_FILE exists; with
//       "block" it first takes the address banks of the installer's mapped
//       dumps, so that every load restores the ".rules" under the lock.
//       Then prints one line:
//         loads=<n> failed=<n> mapped=<n> main=<id>:<count>,... script=<id>:<count>,...
//         sets=<main>/<script>/<admin>:<count>,...
//       where each load's three verdicts (main, script, and the main call
//       in admin.php, which every set's white-list exempts from its own
//       main rule) are counted together: a load that mixed two sets shows
//       as a triple no set gives.
//
// The two calls: eval with the flow "e|b|" in index.php (decided by the
// main rules) and file_put_contents with "f|u|" in upload.php (decided by
// the upload handler's own rules).
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "include/brp_storage.h"
#include "include/velk/detection.h"
#include "include/velk/loader.h"
#include "include/velk/params.h"
#include "include/velk/script.h"
#include "include/velk/whitelist.h"
#include "ruledb/loader.h"
#include "ruledb/ruledb.h"
#include "ruledb/script_rules.h"
#include "util/opts.h"

namespace {

constexpr const char kIndex[] = "/var/www/html/index.php";
constexpr const char kUpload[] = "/var/www/html/upload.php";
constexpr const char kAdmin[] = "/var/www/html/admin.php";

int check(const char* script, const char* function, const char* flow_text) {
  char flow[16];
  std::snprintf(flow, sizeof flow, "%s", flow_text);
  velk_free_func_params_new();
  velk_set_cur_php_fname(script, nullptr, 0);
  velk_check_result result;
  std::memset(&result, 0, sizeof result);
  velk_check_chain(nullptr, &result, 0, function, flow, std::strlen(flow), 0, 0);
  return result.result != 0 ? result.chain_id : 0;
}

const char* form(void* region, void (*release)(void*)) {
  if (region == nullptr) return "none";
  return release == mmapdumpfile_free ? "mapped" : "restored";
}

int probe() {
  const int32_t r = velk_make_global_copy(nullptr);
  const int flat = velk_get_database_version();
  const char* region = form(velk_rule_region, velk_region_free);
  const char* list = form(velk_script_list_region, velk_script_list_free);
  int listed = 0, loaded = 0, mapped = 0;
  if (velk_script_list != nullptr) {
    map_iter it = map_iter_();
    while (const char* name = map_next_(&velk_script_list->core, &it)) {
      ++listed;
      // Each name is its own key: the lookup is never answered by a slot.
      if (const velk_script_rules* e = velk_get_script_rules(name, name)) {
        ++loaded;
        if (e->release == mmapdumpfile_free) ++mapped;
      }
    }
  }
  velk_reset_script_rules();
  const int main_id = r == VELK_LOAD_OK ? check(kIndex, "eval", "e|b|") : -1;
  const int script_id = r == VELK_LOAD_OK ? check(kUpload, "file_put_contents", "f|u|") : -1;
  std::printf("load=%d flat=%d region=%s list=%s scripts=%d/%d/%d main=%d script=%d\n", r, flat, region, list,
              mapped, loaded, listed, main_id, script_id);
  velk_free_queue();
  velk_free_global_copy();
  return 0;
}

// Takes the start of both address banks, so that no mapped dump maps.
void block_banks() {
  for (const uintptr_t at : {uintptr_t{0x3e0000000000}, uintptr_t{0x3f0000000000}}) {
    void* want = reinterpret_cast<void*>(at);
    void* got = ::mmap(want, size_t{1} << 30, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                       -1, 0);
    if (got != want) std::fprintf(stderr, "cannot take the bank at %#lx\n", static_cast<unsigned long>(at));
  }
}

std::string counts(const std::map<int, long>& m) {
  std::string s;
  for (const auto& [id, n] : m) s += (s.empty() ? "" : ",") + std::to_string(id) + ":" + std::to_string(n);
  return s.empty() ? "-" : s;
}

int loop(const char* stop, bool block) {
  if (block) block_banks();
  long loads = 0, failed = 0, mapped = 0;
  std::map<int, long> main_ids, script_ids;
  std::map<std::string, long> sets;
  struct stat st;
  while (::stat(stop, &st) != 0) {
    ++loads;
    if (velk_make_global_copy(nullptr) != VELK_LOAD_OK) {
      ++failed;
      velk_free_global_copy();
      continue;
    }
    if (velk_region_free == mmapdumpfile_free) ++mapped;
    const int main_id = check(kIndex, "eval", "e|b|");
    const int script_id = check(kUpload, "file_put_contents", "f|u|");
    const int admin_id = check(kAdmin, "eval", "e|b|");
    ++main_ids[main_id];
    ++script_ids[script_id];
    ++sets[std::to_string(main_id) + "/" + std::to_string(script_id) + "/" + std::to_string(admin_id)];
    velk_free_queue();
    velk_free_global_copy();
  }
  std::string set_counts;
  for (const auto& [triple, n] : sets) set_counts += (set_counts.empty() ? "" : ",") + triple + ":" + std::to_string(n);
  std::printf("loads=%ld failed=%ld mapped=%ld main=%s script=%s sets=%s\n", loads, failed, mapped,
              counts(main_ids).c_str(), counts(script_ids).c_str(), set_counts.empty() ? "-" : set_counts.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "probe") == 0) {
    velk_set_opts_dir(argv[2]);
    return probe();
  }
  if (argc >= 4 && std::strcmp(argv[1], "loop") == 0) {
    velk_set_opts_dir(argv[2]);
    return loop(argv[3], argc >= 5 && std::strcmp(argv[4], "block") == 0);
  }
  std::fputs("usage: velk_install_reader probe ROOT | loop ROOT STOP_FILE [block]\n", stderr);
  return 2;
}
