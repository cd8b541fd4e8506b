// The installer at the edges an operator meets: a lock file that is not a
// file, a full disk, and a root laid out by an earlier installer (files in
// the root, no generations), which the first install takes over and
// rollback returns to.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include "tests/install/install_fixture.h"
#include "tests/support/non_regular.h"

namespace {

using namespace velk_install_test;
using velk_test::TempDir;

TEST(InstallEdges, ALockFileThatIsNotAFileIsRefusedPlainly) {
  for (const velk_test::NotAFile kind : velk_test::kNotAFile) {
    SCOPED_TRACE(velk_test::not_a_file_name(kind));
    TempDir tmp("velk-install");
    const std::string root = tmp / "root";
    write_set(tmp / "a", {.main_id = 1001});
    velk_test::make_not_a_file(kind, root + "/.velk-lock");
    const Snapshot before = snapshot(root);
    std::string error;
    // Returns at all (a FIFO must not block the open) and says what is wrong.
    ASSERT_NE(install(tmp / "a", root, {}, &error), 0);
    const std::string what = kind == velk_test::NotAFile::fifo        ? "is a FIFO"
                             : kind == velk_test::NotAFile::directory ? "is a directory"
                                                                      : "is a socket";
    EXPECT_NE(error.find(".velk-lock " + what + ", not a regular file"), std::string::npos) << error;
    EXPECT_TRUE(snapshot(root) == before);
  }
}

// A small tmpfs, unmounted when the object goes. Needs the right to mount.
class SmallDisk {
 public:
  SmallDisk(const std::string& at, const char* size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  uint64_t free_bytes() const {
    struct statvfs v;
    return ::statvfs(at_.c_str(), &v) == 0 ? uint64_t{v.f_bavail} * v.f_frsize : 0;
  }

 private:
  std::string at_;
  bool mounted_ = false;
};

// Fills the disk at dir until no more than leave bytes are free.
void fill(const std::string& path, uint64_t free_now, uint64_t leave) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  const std::string block(4096, 'x');
  for (uint64_t n = 0; free_now > leave + n + 4096; n += 4096) out.write(block.data(), block.size());
}

// On a disk too full for the install at every point it could run out, the
// installer (and the compiler) fail with an error, never a crash (a mapped
// dump written through a mapping would die of SIGBUS), the live set stays,
// and the space the install took is given back.
TEST(InstallEdges, AFullDiskFailsTheInstallCleanly) {
  TempDir tmp("velk-install");
  SmallDisk disk(tmp / "disk", "4m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
  const std::string root = tmp / "disk/root";
  write_set(tmp / "a", {.main_id = 1001, .script_id = 3001});
  // The starter rules, both forms: mapped dumps of tens of KiB, so that the
  // disk runs out inside one at some point of the loop below.
  const std::string compile_b = std::string(VELK_RULES_BIN) + " compile " + VELK_SOURCE_DIR + "/rules -o " +
                                (tmp / "b") + " --forms dump,flat >/dev/null";
  ASSERT_EQ(std::system(compile_b.c_str()), 0);
  std::string error;
  ASSERT_EQ(install(tmp / "a", root, {}, &error), 0) << error;
  const std::string live_line = probe(root);
  ASSERT_NE(live_line.find("main=1001 script=3001"), std::string::npos) << live_line;

  int failed = 0;
  for (uint64_t leave = 0; leave <= 400 * 1024; leave += 4 * 1024) {
    SCOPED_TRACE("free " + std::to_string(leave));
    fs::remove(tmp / "disk/filler");
    fill(tmp / "disk/filler", disk.free_bytes(), leave);
    const uint64_t free_before = disk.free_bytes();
    const Snapshot before = snapshot(root);
    if (install(tmp / "b", root, {}, &error) == 0) break;  // room enough from here on
    ++failed;
    EXPECT_TRUE(snapshot(root) == before) << error;
    EXPECT_EQ(disk.free_bytes(), free_before) << "the failed install left its staging files: " << error;
    EXPECT_EQ(probe(root), live_line);
  }
  EXPECT_GT(failed, 20);

  // The compiler on a full disk: an error and no output, not a crash.
  fs::remove(tmp / "disk/filler");
  fill(tmp / "disk/filler", disk.free_bytes(), 0);
  velk_test::write_file(tmp / "src.yaml", "signature: 1\nfunctions: {eval: {letter: e}}\n"
                                          "groups: [{id: 1, name: g, always: true, rules: [1001]}]\n"
                                          "rules: [{id: 1001, name: r, flow: {prefix: 'e|'}}]\n");
  const std::string cmd = std::string(VELK_RULES_BIN) + " compile " + (tmp / "src.yaml") + " -o " + (tmp / "disk/out") +
                          " --forms dump,flat >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << "the compiler died";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_FALSE(fs::exists(tmp / "disk/out"));
}

TEST(InstallEdges, AnInstallationWithoutGenerationsIsTakenOverAndRolledBackTo) {
  TempDir tmp("velk-install");
  const std::string root = tmp / "root";
  // As an earlier installer left it: the files in the root, no mapped
  // dumps, the script list naming its files.
  write_set(root, {.main_id = 1001, .script_id = 3001, .exclude_list = true});
  velk::rw::write_bytes_file(root + "/.velk-lock", "");
  ASSERT_NE(probe(root).find("main=1001 script=3001"), std::string::npos) << probe(root);
  write_set(tmp / "b", {.main_id = 2001, .script_id = 3002});

  std::string error;
  ASSERT_EQ(install(tmp / "b", root, {}, &error), 0) << error;
  EXPECT_NE(probe(root).find("main=2001 script=3002"), std::string::npos) << probe(root);
  for (const char* name : {".rules", "rules_whitelist", "phpvelk.compiled.rules", "pd-combined-compiled"})
    EXPECT_EQ(fs::read_symlink(root + "/" + name).string(), std::string("current/") + name);
  EXPECT_FALSE(fs::exists(root + "/pd-combined-compiled")) << "the new set has no exclude list";

  velk::install::Status st;
  ASSERT_TRUE(velk::install::read_status(root, &st, &error)) << error;
  ASSERT_EQ(st.generations.size(), 2u);
  EXPECT_TRUE(st.generations[0].previous);
  EXPECT_TRUE(st.generations[1].live);

  std::string to;
  ASSERT_EQ(velk::install::rollback({.root = root}, &error, &to), 0) << error;
  EXPECT_EQ(to, st.generations[0].id);
  EXPECT_NE(probe(root).find("main=1001 script=3001"), std::string::npos) << probe(root);
  EXPECT_TRUE(fs::exists(root + "/pd-combined-compiled"));
  // The set rolled back from is the rollback target now: a second rollback
  // undoes the first.
  ASSERT_TRUE(velk::install::read_status(root, &st, &error)) << error;
  ASSERT_EQ(st.generations.size(), 2u);
  EXPECT_TRUE(st.generations[1].previous);
  EXPECT_TRUE(st.generations[1].retired);
  ASSERT_EQ(velk::install::rollback({.root = root}, &error, &to), 0) << error;
  EXPECT_EQ(to, st.generations[1].id);
  EXPECT_NE(probe(root).find("main=2001 script=3002"), std::string::npos) << probe(root);
}

}  // namespace
