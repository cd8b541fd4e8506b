// Workers loading in a loop while rule sets are replaced under them: by the
// installer (every load must be one whole set, its main rules, white-list
// and per-script rules together, and no load may fail), by installs killed
// at every one of their steps (the same, and the next install goes
// through), and, as the control that shows the test can see a fault, by
// writing ".rules" in place without the lock (loads must fail).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include "tests/install/install_fixture.h"

namespace {

using namespace velk_install_test;
using velk_test::TempDir;

constexpr int kReaders = 8;

// The totals of the readers' result lines.
struct Tally {
  long loads = 0, failed = 0, mapped = 0;
  std::map<int, long> main, script;
  std::map<std::string, long> sets;  // "main/script/admin" verdicts of one load
  int lines = 0;

  static void add_counts(const std::string& text, std::map<int, long>* to) {
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
      int id = 0;
      long n = 0;
      if (std::sscanf(item.c_str(), "%d:%ld", &id, &n) == 2) (*to)[id] += n;
    }
  }
  void add(const std::string& line) {
    long l = 0, f = 0, m = 0;
    char main_ids[512] = {0}, script_ids[512] = {0}, set_ids[1024] = {0};
    if (std::sscanf(line.c_str(), "loads=%ld failed=%ld mapped=%ld main=%511s script=%511s sets=%1023s", &l, &f, &m,
                    main_ids, script_ids, set_ids) != 6)
      return;
    std::stringstream in(set_ids);
    std::string item;
    while (std::getline(in, item, ',')) {
      const size_t colon = item.rfind(':');
      if (colon != std::string::npos) sets[item.substr(0, colon)] += std::stol(item.substr(colon + 1));
    }
    ++lines;
    loads += l;
    failed += f;
    mapped += m;
    add_counts(main_ids, &main);
    add_counts(script_ids, &script);
  }
  std::string ids(const std::map<int, long>& m) const {
    std::string s;
    for (const auto& [id, n] : m) s += " " + std::to_string(id) + ":" + std::to_string(n);
    return s;
  }
  std::string summary() const {
    return "loads=" + std::to_string(loads) + " mapped=" + std::to_string(mapped) +
           " restored=" + std::to_string(loads - failed - mapped) + " failed=" + std::to_string(failed) +
           " main" + ids(main) + " script" + ids(script);
  }
  // Every load one whole set of those given ("main/script/admin").
  void expect_whole_sets(const std::set<std::string>& whole) const {
    for (const auto& [triple, n] : sets)
      EXPECT_TRUE(whole.count(triple) != 0) << "a load saw " << triple << " (main/script/admin) " << n << " times";
  }
};

class Readers {
 public:
  Readers(const std::string& root, const std::string& stop, bool some_block) : stop_(stop) {
    for (int i = 0; i < kReaders; ++i) {
      std::vector<std::string> args = {VELK_INSTALL_READER, "loop", root, stop};
      // Half the readers cannot map the dumps and restore every ".rules"
      // under the shared lock.
      if (some_block && i % 2 == 1) args.push_back("block");
      procs_.push_back(std::make_unique<Process>(args));
    }
  }
  ~Readers() { stop(); }

  Tally stop() {
    Tally t;
    if (!fs::exists(stop_)) velk::rw::write_bytes_file(stop_, "");
    for (auto& p : procs_) {
      t.add(p->wait());
      EXPECT_TRUE(p->exited_ok()) << "a reader crashed or failed";
    }
    procs_.clear();
    return t;
  }

 private:
  std::string stop_;
  std::vector<std::unique_ptr<Process>> procs_;
};

const std::set<std::string> kWholeSets = {"1001/3001/0", "2001/3002/0"};

TEST(InstallStress, WorkersOnlyEverLoadOneWholeSet) {
  TempDir tmp("velk-install-stress");
  const std::string a = tmp / "a", b = tmp / "b", root = tmp / "root";
  // A decides by its signature-update copy; its base copy's rule (1000)
  // must never decide while that copy is there.
  write_set(a, {.main_id = 1001, .base_id = 1000, .script_id = 3001});
  write_set(b, {.main_id = 2001, .script_id = 3002});
  fs::create_directories(root);
  std::string error;
  ASSERT_EQ(install(a, root, {}, &error), 0) << error;

  Readers readers(root, tmp / "stop", true);
  // Let every reader get going before the first install.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  constexpr int kInstalls = 200;
  double wait_max = 0, wait_sum = 0, hold_max = 0, total_sum = 0;
  for (int i = 0; i < kInstalls; ++i) {
    velk::install::Report report;
    ASSERT_EQ(install(i % 2 == 0 ? b : a, root, {.report = &report}, &error), 0) << "install " << i << ": " << error;
    wait_max = std::max(wait_max, report.lock_wait_ms);
    wait_sum += report.lock_wait_ms;
    hold_max = std::max(hold_max, report.lock_hold_ms);
    total_sum += report.total_ms;
  }
  const Tally t = readers.stop();

  std::printf("installs=%d, mean install %.1f ms, lock wait mean %.3f ms max %.3f ms, lock held at most %.3f ms\n",
              kInstalls, total_sum / kInstalls, wait_sum / kInstalls, wait_max, hold_max);
  std::printf("readers (one switch per install): %s\n", t.summary().c_str());
  EXPECT_EQ(t.lines, kReaders);
  EXPECT_EQ(t.failed, 0);
  EXPECT_GT(t.mapped, 0);
  EXPECT_GT(t.loads - t.failed - t.mapped, 0) << "no reader restored a .rules";
  t.expect_whole_sets(kWholeSets);
  EXPECT_EQ(t.sets.size(), 2u);
}

// Installs killed (SIGKILL, in a child process) before each of their steps
// in turn, while workers load: no load may fail or mix two sets, a fresh
// load after each kill is one whole set, and the next install goes through
// and leaves no staging behind.
TEST(InstallStress, InstallsKilledAtEveryStepNeverMixTwoSets) {
  TempDir tmp("velk-install-stress");
  const std::string a = tmp / "a", b = tmp / "b", root = tmp / "root";
  write_set(a, {.main_id = 1001, .base_id = 1000, .script_id = 3001});
  write_set(b, {.main_id = 2001, .script_id = 3002});
  fs::create_directories(root);
  std::string error;
  ASSERT_EQ(install(a, root, {}, &error), 0) << error;
  int steps = 0;
  ASSERT_EQ(install(b, root, {.fail_step = [&](const std::string&) { ++steps; return 0; }}, &error), 0) << error;
  ASSERT_GT(steps, 15);

  Readers readers(root, tmp / "stop", true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string probes[2] = {" main=1001 script=3001", " main=2001 script=3002"};
  for (int k = 0; k < steps + 2; ++k) {
    for (const std::string* set : {&a, &b}) {
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int seen = 0;
        std::string ignored;
        install(*set, root, {.fail_step = [&](const std::string&) {
                  if (seen++ == k) ::raise(SIGKILL);
                  return 0;
                }},
                &ignored);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      const std::string line = probe(root);
      EXPECT_TRUE(line.starts_with("load=0 ") && (line.ends_with(probes[0]) || line.ends_with(probes[1])))
          << "after a kill before step " << k << ": " << line;
    }
  }
  ASSERT_EQ(install(a, root, {}, &error), 0) << error;
  EXPECT_TRUE(probe(root).ends_with(probes[0]));
  const Tally t = readers.stop();
  std::printf("readers (installs killed at each of %d steps): %s\n", steps, t.summary().c_str());
  EXPECT_EQ(t.failed, 0);
  t.expect_whole_sets(kWholeSets);
  for (const std::string& n : names_in(root + "/generations")) EXPECT_EQ(n.rfind(".staging-", 0), std::string::npos) << n;
}

// The control: the same readers, with ".rules" rewritten in place and no
// lock, as an unsafe installer would. They must see broken loads.
TEST(InstallStress, ControlWritingInPlaceWithoutTheLockBreaksLoads) {
  TempDir tmp("velk-install-stress");
  const std::string a = tmp / "a", b = tmp / "b", root = tmp / "root";
  write_set(a, {.main_id = 1001});
  write_set(b, {.main_id = 2001});
  fs::create_directories(root);
  std::string error;
  ASSERT_EQ(install(a, root, {}, &error), 0) << error;
  // Only the ".rules" is left to load from.
  fs::remove(fs::canonical(root + "/current") / ".rulesdump");
  const std::string bytes[2] = {snapshot(a)[".rules"].bytes, snapshot(b)[".rules"].bytes};

  Readers readers(root, tmp / "stop", false);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int rewrites = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (rewrites < 400 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
    const std::string& data = bytes[rewrites++ % 2];
    const int fd = ::open((root + "/.rules").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    for (size_t off = 0; off < data.size(); off += 512) {
      ASSERT_GT(::write(fd, data.data() + off, std::min<size_t>(512, data.size() - off)), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    ::close(fd);
  }
  const Tally t = readers.stop();
  std::printf("readers (in place, no lock; %d rewrites): %s\n", rewrites, t.summary().c_str());
  EXPECT_EQ(t.lines, kReaders);
  EXPECT_GT(t.failed, 0) << "the readers did not see the broken files: the stress test would not either";
}

}  // namespace
