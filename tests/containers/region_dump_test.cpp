// A map and a set built inside a region, written as a region dump and a
// mapped dump, restored elsewhere and read back in place.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "containers/containers.h"
#include "include/brp_storage.h"
#include "rulewriter/twin_region.h"
#include "tests/support/temp_dir.h"

namespace {

// The root record of the test file: a pointer-valued map whose values are
// texts in the region, and a set.
struct VELK_PACKED TestRoot {
  velk_map_str names;
  velk_rev_ordered_set targets;
};

const std::vector<std::string> kKeys = {"exec", "system", "passthru", "shell_exec", "popen",
                                        "proc_open", "eval", "assert", "include", "fopen",
                                        "file_put_contents", "move_uploaded_file"};
const std::vector<std::string> kTargets = {"/etc/passwd", "wp-config.php", ".htaccess",
                                           "config.php", "\xE9t\xE9.php", ""};

std::string text_for(const std::string& key) { return "letter of " + key; }

void build(void* region) {
  auto* root = static_cast<TestRoot*>(brp_calloc(region, 1, sizeof(TestRoot)));
  if (root == nullptr) throw std::bad_alloc();
  const velk_allocator a = velk_region_allocator(region);
  for (const std::string& k : kKeys) {
    char* text = brp_strdup(region, text_for(k).c_str());
    if (text == nullptr || velk::map_put(root->names, k.c_str(), text, &a) != 0) throw std::bad_alloc();
  }
  map_remove_using_(&root->names.core, "eval", &a);
  velk_rev_ordered_set targets{};
  if (velk_initialize_rev_ordered_set(&targets, 8, region) != 0) throw std::bad_alloc();
  for (const std::string& t : kTargets)
    if (velk_rev_ordered_set_insert(&targets, t.data(), static_cast<uint32_t>(t.size())) < 0)
      throw std::bad_alloc();
  root->targets = targets;
  if (brp_make_pointers_table(region, 4) != 0) throw std::bad_alloc();
  brp_set_pointer_to_number(region, 0, root);
}

std::vector<std::string> keys_in_order(const map_core& m) {
  std::vector<std::string> out;
  map_iter it = map_iter_();
  while (const char* k = map_next_(&m, &it)) out.emplace_back(k);
  return out;
}

std::vector<std::string> items_of(const velk_rev_ordered_set& s) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < s.count; i++) out.emplace_back(static_cast<const char*>(s.items[i].item));
  return out;
}

// Everything a reader does with the restored copy: lookups, iteration, both
// set searches; every pointer followed must lie inside the copy.
void expect_readable(void* region, const TestRoot& original) {
  const auto* base = static_cast<const char*>(region);
  const uint64_t size = brp_get_region_size(region);
  ASSERT_GT(size, 0u);
  auto inside = [&](const void* p) {
    const auto* c = static_cast<const char*>(p);
    return c >= base && c < base + size;
  };
  auto* root = static_cast<TestRoot*>(brp_get_pointer_with_number(region, 0));
  ASSERT_NE(root, nullptr);
  ASSERT_TRUE(inside(root));

  velk_map_str& names = root->names;
  EXPECT_EQ(names.core.node_count, kKeys.size() - 1);
  EXPECT_TRUE(inside(names.core.buckets));
  for (const std::string& k : kKeys) {
    char* text = nullptr;
    if (k == "eval") {
      EXPECT_FALSE(velk::map_load(names, k.c_str(), &text));
      continue;
    }
    ASSERT_TRUE(velk::map_load(names, k.c_str(), &text)) << k;
    ASSERT_TRUE(inside(text)) << k;
    EXPECT_EQ(std::string(text), text_for(k));
  }
  EXPECT_EQ(keys_in_order(names.core), keys_in_order(original.names.core));

  const velk_rev_ordered_set& targets = root->targets;
  EXPECT_EQ(targets.region, region);
  EXPECT_EQ(items_of(targets), items_of(original.targets));
  const std::string passwd = "/etc/passwd";
  EXPECT_GE(velk_rev_ordered_find(&targets, passwd.data(), static_cast<uint32_t>(passwd.size())), 0);
  const std::string path = "/var/www/site/wp-config.php";
  const int hit = velk_rev_ordered_find_partial(&targets, path.data(), static_cast<uint32_t>(path.size()));
  EXPECT_EQ(hit, velk_rev_ordered_find_partial(&original.targets, path.data(),
                                               static_cast<uint32_t>(path.size())));
  EXPECT_GE(hit, 0);
}

class RegionDump : public ::testing::Test {
 protected:
  const velk_test::TempDir tmp_{"velk-containers"};
  const std::string dir_ = tmp_.path();
};

TEST_F(RegionDump, MapAndSetSurviveDumpAndRestore) {
  velk::rw::TwinRegion twin(1 << 16);
  twin.build(build);
  const auto* original = static_cast<const TestRoot*>(twin.root());
  ASSERT_NE(original, nullptr);

  const std::string rules = dir_ + "/containers.rules";
  const std::string mapped = dir_ + "/containers.rulesdump";
  ASSERT_EQ(twin.dump_with_mapped(rules, mapped), 0);

  void* restored = brp_restore_dump(rules.c_str(), BRP_SCRAMBLE_KEY);
  ASSERT_NE(restored, nullptr);
  ASSERT_NE(restored, twin.primary());
  expect_readable(restored, *original);
  free(restored);

  void (*release)(void*) = nullptr;
  void* in_place = brp_restore_mmap_dump(mapped.c_str(), &release);
  ASSERT_NE(in_place, nullptr);
  ASSERT_NE(release, nullptr);
  expect_readable(in_place, *original);
  release(in_place);
}

}  // namespace
