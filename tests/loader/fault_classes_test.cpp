// Fault classes of the installed files that no single reader's tests
// cover: files far larger than any rule database and mostly holes, and
// memory that runs out while a rule file is loaded. Either way the load
// must refuse, promptly, with nothing left loaded.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "flatdb/flatdb.h"
#include "include/velk/entry.h"
#include "rulewriter/feature_rules.h"
#include "rulewriter/rule_db_writer.h"
#include "shared-storage/dumper/dump.h"
#include "tests/loader/loader_support.h"
#include "util/bytes.h"

namespace {

using velk_test::LoaderOptsDir;

constexpr uint64_t kSparseSize = uint64_t{256} << 20;

// A file of kSparseSize bytes that holds only head: the rest is a hole.
void write_sparse(const std::string& path, const std::string& head) {
  velk_test::write_file(path, head);
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kSparseSize)), 0);
}

TEST(FaultClasses, LargeSparseFilesAreRefused) {
  LoaderOptsDir opts;
  velk_test::write_file(opts / velk_test::kLockFile, "");
  // A region dump whose header promises a region as large as the file: the
  // restore reads it all and the checksum refuses it.
  velk::dump::FileHeader h{};
  h.magic = velk::dump::kDumpMagic;
  h.region_size = kSparseSize - sizeof h;
  h.checksum = 1;
  h.relocation_count = 0;
  write_sparse(opts / velk_test::kBaseRules, std::string(reinterpret_cast<const char*>(&h), sizeof h));
  EXPECT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_NO_REGION);
  velk_test::expect_unloaded();

  // A flat file of the same size with nothing but holes after its magic
  // and version: the whole mapping is searched, and the header refused.
  std::string flat(sizeof(velk_pd_header), '\0');
  velk::store_le<uint64_t>(flat.data() + offsetof(velk_pd_header, magic), velk_pd_magic);
  velk::store_le<uint64_t>(flat.data() + offsetof(velk_pd_header, version), velk_pd_version);
  write_sparse(opts / "sigs/PA_RULES_VERSION/.rules.v2", flat);
  EXPECT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_NO_REGION);
  EXPECT_EQ(velk_get_database_version(), VELK_DB_VERSION_REGION);
  velk_test::expect_unloaded();
}

// The child half of the test below: runs only when the parent asks for it,
// with the allocation limit already in place.
TEST(FaultClasses, LoadUnderAnAllocationLimitChild) {
  const char* dir = std::getenv("VELK_TEST_ALLOC_LIMIT_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by AllocationFailureRefusesTheLoad";
#if !defined(__SANITIZE_ADDRESS__)
  // Without the address sanitizer's allocator the limit is the address
  // space itself: what the process has mapped now, and 1 MiB more, room
  // for the loader's small allocations but not for the region of several
  // MiB. (A fixed figure would depend on the build: a Release program maps
  // far less than a sanitizer one.)
  size_t pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  ASSERT_GT(pages, 0u);
  struct rlimit rl {};
  getrlimit(RLIMIT_AS, &rl);
  rl.rlim_cur = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (size_t{1} << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &rl), 0);
#endif
  velk_set_opts_dir(dir);
  EXPECT_EQ(velk_make_global_copy(nullptr), VELK_LOAD_NO_REGION);
  velk_test::expect_unloaded();
}

// Memory that runs out at load: the region of the ".rules" cannot be
// allocated. The child gets an allocation limit below the region's size
// (the sanitizer allocator's largest allocation, or a small RLIMIT_AS
// without it) and must refuse the file with result 2.
TEST(FaultClasses, AllocationFailureRefusesTheLoad) {
  LoaderOptsDir opts;
  velk_test::write_file(opts / velk_test::kLockFile, "");
  velk::rw::RuleDb db = velk::rw::feature_db();
  // Enough rules for a region of several MiB.
  for (int i = 0; i < 12000; ++i) db.rules.push_back({.id = static_cast<uint64_t>(5000 + i), .flow_pattern = "^x\\|"});
  db.write_dump(opts / velk_test::kBaseRules);
  ASSERT_GT(std::filesystem::file_size(opts / velk_test::kBaseRules), uint64_t{3} << 20);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("VELK_TEST_ALLOC_LIMIT_DIR", (opts.path() + "/").c_str(), 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string limited = std::string(asan != nullptr ? asan : "") +
                                ":allocator_may_return_null=1:max_allocation_size_mb=2";
    setenv("ASAN_OPTIONS", limited.c_str(), 1);
    execl("/proc/self/exe", "child", "--gtest_filter=FaultClasses.LoadUnderAnAllocationLimitChild",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
