// Counter saver: switches, timers, the open-addressing table, reading, reset;
// and the plain packet and connection counters.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>

#include "context/counters.h"

namespace {

// Every test starts with an active, empty saver and leaves it off, as the
// other suites of this program expect.
class CounterSaver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: reset does nothing while the saver is off, so switching on first is what
    // gives each test empty tables and zero totals.
    velk_counter_saver_set_active(1, 1);
    velk_counter_saver_reset();
  }
  void TearDown() override {
    // A test may end with the saver off, and a reset would then leave its items behind for the
    // next suite. So it is switched on, emptied, and only then switched off.
    velk_counter_saver_set_active(1, 1);
    velk_counter_saver_reset();
    velk_counter_saver_set_active(0, 0);
  }
  static uint64_t now() {
    uint64_t t;
    // Uses the timer that also works while the saver is off, so tests can take a start time in
    // either state.
    return velk_counter_saver_savetimer_alltime(&t);
  }
  // Only valid for items of the main table; an item of the debug table belongs to another array,
  // and the pointer difference would mean nothing.
  static ptrdiff_t slot_of(const velk_counter_item* item) { return item - velk_counter_table; }
};

TEST_F(CounterSaver, SwitchesNeedBothOn) {
  const struct {
    int32_t a, b;
    // Any non-zero value counts as on, negative ones too: -3 and 9 give active, reported as
    // exactly 1.
    int active;
  } cases[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}, {-3, 9, 1}};
  for (const auto& c : cases) {
    velk_counter_saver_set_active(c.a, c.b);
    EXPECT_EQ(velk_counter_saver_is_active(), c.active) << c.a << "," << c.b;
  }
}

TEST_F(CounterSaver, OffRecordsNothingAndFreezesReading) {
  // One item in each table and one lap are recorded while on, so the loop below can tell frozen
  // data from data that was never there.
  ASSERT_EQ(velk_counter_saver_add_rule(7, now()), 1);
  ASSERT_EQ(velk_dbgcounter_saver_add_rule(8, now(), 0), 1);
  uint64_t lap = now();
  velk_counter_saver_add_pd(&lap);

  for (const auto& sw : {std::pair{0, 0}, std::pair{1, 0}}) {
    velk_counter_saver_set_active(sw.first, sw.second);
    // While off, the call still returns 1, although id 9 is not stored. A result of 0 is what a
    // full table gives.
    EXPECT_EQ(velk_counter_saver_add_rule(9, 0), 1);
    EXPECT_EQ(velk_dbgcounter_saver_add_rule(9, 0, 0), 1);
    uint64_t t = 0;
    velk_counter_saver_savetimer(&t);
    EXPECT_EQ(t, 0u);
    velk_counter_saver_reset();  // does nothing while off
    int32_t it = 0;
    EXPECT_EQ(velk_counter_saver_iterate(&it), nullptr);
    EXPECT_EQ(it, 0);
    EXPECT_EQ(velk_counter_saver_index(0), nullptr);
    EXPECT_EQ(velk_dbgcounter_saver_index(0), nullptr);
    // The item counts and the lap total stay readable while off; only access to the items
    // themselves returns null.
    EXPECT_EQ(velk_counter_saver_get_items(), 1);
    EXPECT_EQ(velk_dbgcounter_saver_get_items(), 1);
    EXPECT_GT(velk_counter_saver_global_counter_in_pd_get(), 0u);
  }
  velk_counter_saver_set_active(1, 1);
  // Id 7 survived the resets made while off, and no second item exists, so id 9 was dropped rather
  // than queued.
  EXPECT_EQ(velk_counter_saver_index(0)->id, 7u);
  EXPECT_EQ(velk_counter_saver_index(1), nullptr);
}

TEST_F(CounterSaver, RepeatedIdAccumulatesElapsedTimes) {
  uint64_t low = 0, high = 0;
  for (int i = 0; i < 3; ++i) {
    const uint64_t start = now() - 1000;  // elapsed time at least 1000 ns
    // The clock is read on both sides of the call, which brackets the elapsed time it measures
    // itself. With start 0, before 1200 and after 1500, the item must gain between 1200 and 1500.
    // The sums over three rounds bound the total.
    const uint64_t before = now();
    ASSERT_EQ(velk_counter_saver_add_rule(7, start), 1);
    const uint64_t after = now();
    low += before - start;
    high += after - start;
  }
  ASSERT_EQ(velk_counter_saver_get_items(), 1);
  const velk_counter_item* item = velk_counter_saver_index(0);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->id, 7u);
  EXPECT_GE(item->total, low);
  EXPECT_LE(item->total, high);
  EXPECT_EQ(slot_of(item), velk_counter_slot(7));
}

// Home slots worked out by hand from the slot function.
TEST_F(CounterSaver, SlotFunction) {
  // The tests below depend on these values: 130 and 280 collide at 257, 528 and 1552 at 1023, and
  // 387 belongs at 0. If the slot function changes, they need new ids with the same collisions.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {1, 386}, {7, 388}, {301, 174}, {400 + 'a', 594}, {0xFFFFFFFFu, 627}, {123456, 976},
      {130, 257}, {280, 257}, {528, 1023}, {1552, 1023}, {387, 0},
  };
  for (const auto& [id, slot] : cases) EXPECT_EQ(velk_counter_slot(id), slot) << id;
}

TEST_F(CounterSaver, SameHomeSlotProbesOnAndWraps) {
  // 130 and 280 share home slot 257.
  ASSERT_EQ(velk_counter_saver_add_rule(130, now()), 1);
  ASSERT_EQ(velk_counter_saver_add_rule(280, now()), 1);
  EXPECT_EQ(slot_of(velk_counter_saver_index(0)), 257);
  EXPECT_EQ(slot_of(velk_counter_saver_index(1)), 258);
  // Found again past the first, not added twice.
  ASSERT_EQ(velk_counter_saver_add_rule(280, now()), 1);
  EXPECT_EQ(velk_counter_saver_get_items(), 2);

  // 528 and 1552 share slot 1023; the second wraps to 0, which pushes 387
  // (home 0) on to 1.
  ASSERT_EQ(velk_counter_saver_add_rule(528, now()), 1);
  ASSERT_EQ(velk_counter_saver_add_rule(1552, now()), 1);
  ASSERT_EQ(velk_counter_saver_add_rule(387, now()), 1);
  // Indexes follow the order of first recording, not slot positions: 528 is the third id added, so
  // it is index 2 although it sits in the last slot.
  EXPECT_EQ(slot_of(velk_counter_saver_index(2)), 1023);
  EXPECT_EQ(slot_of(velk_counter_saver_index(3)), 0);
  EXPECT_EQ(slot_of(velk_counter_saver_index(4)), 1);
  EXPECT_EQ(velk_counter_table[1].id, 387u);
}

// Runs f in a child process that gets 10 seconds: f's result (0 to 255),
// or -1 when the child did not finish in time. A probe loop that never ends
// on a full table then fails the test at once instead of running into the
// test runner's limit.
template <class F>
int in_time(F f) {
  // The child works on its own copy of the tables, so whatever f changes there is lost to the
  // parent; only the exit status comes back.
  const pid_t pid = fork();
  if (pid == 0) {
    // An unhandled SIGALRM kills the child, so WIFEXITED is false below and the result is -1.
    // _exit skips the exit handlers and buffered output inherited from the test program. The mask
    // keeps a finished f apart from a timeout: a return of -1 arrives as 255.
    alarm(10);
    _exit(f() & 0xff);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CounterSaver, FullTableRefusesNewAndPresentIds) {
  // Ids start at 1 because 0 marks a free slot, as the check after the reset shows.
  for (uint32_t id = 1; id <= VELK_COUNTER_SLOTS; ++id) ASSERT_EQ(velk_counter_saver_add_rule(id, now()), 1) << id;
  EXPECT_EQ(velk_counter_saver_get_items(), VELK_COUNTER_SLOTS);
  std::set<uint32_t> ids;
  // Collecting the ids in a set shows that the index list names every id once; a duplicate would
  // make the set smaller than the table.
  for (int32_t i = 0; i < VELK_COUNTER_SLOTS; ++i) ids.insert(velk_counter_saver_index(i)->id);
  EXPECT_EQ(ids.size(), static_cast<size_t>(VELK_COUNTER_SLOTS));

  const uint64_t total5 = velk_counter_table[velk_counter_slot(5)].total;
  // These run in a child first, and as ASSERTs, so the same calls in the parent below are reached
  // only once they are known to return.
  ASSERT_EQ(in_time([] { return velk_counter_saver_add_rule(5000, 0); }), 0) << "an id the full table lacks";
  ASSERT_EQ(in_time([] { return velk_counter_saver_add_rule(5, 0); }), 0) << "an id the full table holds";
  EXPECT_EQ(velk_counter_saver_add_rule(5000, 0), 0);
  EXPECT_EQ(velk_counter_saver_add_rule(5, 0), 0);
  // A start time of 0 would have added the whole clock reading, so an unchanged total shows that
  // the refused call added nothing.
  EXPECT_EQ(velk_counter_table[velk_counter_slot(5)].total, total5);
  EXPECT_EQ(velk_counter_saver_get_items(), VELK_COUNTER_SLOTS);
  // The debug table is separate and still takes ids.
  EXPECT_EQ(velk_dbgcounter_saver_add_rule(5000, now(), 0), 1);

  velk_counter_saver_reset();
  EXPECT_EQ(velk_counter_saver_get_items(), 0);
  EXPECT_EQ(velk_dbgcounter_saver_get_items(), 0);
  for (const auto& item : velk_counter_table) ASSERT_EQ(item.id, 0u);
  EXPECT_EQ(velk_counter_saver_add_rule(5000, now()), 1);
}

TEST_F(CounterSaver, IterateInFirstRecordedOrder) {
  // The repeated 7 and 42 at the end add to their existing items and do not move them, so five
  // items remain in the order of first sight. The largest 32-bit value is an ordinary id.
  const uint32_t order[] = {42, 7, 0xFFFFFFFFu, 130, 280, 7, 42};
  for (const uint32_t id : order) ASSERT_EQ(velk_counter_saver_add_rule(id, now()), 1);
  const uint32_t want[] = {42, 7, 0xFFFFFFFFu, 130, 280};
  int32_t it = 0;
  for (const uint32_t id : want) {
    const velk_counter_item* item = velk_counter_saver_iterate(&it);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->id, id);
  }
  EXPECT_EQ(it, 5);
  EXPECT_EQ(velk_counter_saver_iterate(&it), nullptr);
  // The iterator holds the index of the next item and stays at 5 once the list has ended, so
  // further calls keep returning null.
  EXPECT_EQ(it, 5);
  EXPECT_EQ(velk_counter_saver_iterate(nullptr), nullptr);
  EXPECT_EQ(velk_counter_saver_index(5), nullptr);
  EXPECT_EQ(velk_counter_saver_index(-1), nullptr);
  it = -1;
  EXPECT_EQ(velk_counter_saver_iterate(&it), nullptr);
  // Nothing went into the debug list.
  it = 0;
  EXPECT_EQ(velk_dbgcounter_saver_iterate(&it), nullptr);
}

TEST_F(CounterSaver, DebugTwinIsSeparate) {
  ASSERT_EQ(velk_dbgcounter_saver_add_rule(130, now(), 99), 1);
  ASSERT_EQ(velk_dbgcounter_saver_add_rule(280, now(), -1), 1);
  EXPECT_EQ(velk_counter_saver_get_items(), 0);
  EXPECT_EQ(velk_dbgcounter_saver_get_items(), 2);
  int32_t it = 0;
  const velk_counter_item* a = velk_dbgcounter_saver_iterate(&it);
  const velk_counter_item* b = velk_dbgcounter_saver_iterate(&it);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The debug table uses the same slot function and probing: 280 finds 257 taken by 130 and moves
  // on to 258, while slot 257 of the main table stays free.
  EXPECT_EQ(a, &velk_dbgcounter_table[257]);
  EXPECT_EQ(b, &velk_dbgcounter_table[258]);
  EXPECT_EQ(velk_dbgcounter_saver_index(1), b);
  EXPECT_EQ(velk_counter_table[257].id, 0u);
}

TEST_F(CounterSaver, TimersAndLaps) {
  uint64_t t = 0;
  velk_counter_saver_savetimer(&t);
  EXPECT_GT(t, 0u);
  // A start time 1000 seconds ahead gives 0 instead of an unsigned difference wrapped round to a
  // huge number.
  EXPECT_EQ(velk_counter_saver_get_differ(t + 1000000000000ull), 0u);
  const uint64_t elapsed = velk_counter_saver_get_differ(t);
  EXPECT_LE(elapsed, now() - t);

  const uint64_t start = now() - 5000;
  uint64_t lap = start;
  velk_counter_saver_add_pd(&lap);
  EXPECT_GT(lap, start);
  // A lap adds the time since the stored value to the total and then stores the current time. With
  // start 0, laps at 6000 and 6500 add 6000 and 500, which is again the last lap minus start.
  EXPECT_EQ(velk_counter_saver_global_counter_in_pd_get(), lap - start);
  const uint64_t lap1 = lap;
  velk_counter_saver_add_pd(&lap);
  EXPECT_EQ(velk_counter_saver_global_counter_in_pd_get(), lap - start);  // laps chain
  EXPECT_GE(lap, lap1);
  EXPECT_EQ(velk_counter_saver_global_counter_get(), 0u);

  uint64_t s = start;
  velk_counter_saver_add_script(&s);
  EXPECT_EQ(velk_counter_saver_global_counter_get(), s - start);

  // get_differ and savetimer_alltime work while off; laps do not.
  velk_counter_saver_set_active(0, 1);
  uint64_t off = 0;
  // The second argument is bound by reference and read after the call has filled it, so this
  // compares the returned time with the stored one.
  EXPECT_EQ(velk_counter_saver_savetimer_alltime(&off), off);
  EXPECT_GT(off, 0u);
  EXPECT_GE(velk_counter_saver_get_differ(start), 5000u);
  uint64_t frozen = start;
  velk_counter_saver_add_script(&frozen);
  EXPECT_EQ(frozen, start);
  EXPECT_EQ(velk_counter_saver_global_counter_get(), s - start);

  velk_counter_saver_set_active(1, 1);
  // Only possible after switching on again; this also shows that reset clears both time totals.
  velk_counter_saver_reset();
  EXPECT_EQ(velk_counter_saver_global_counter_get(), 0u);
  EXPECT_EQ(velk_counter_saver_global_counter_in_pd_get(), 0u);
}

TEST(PlainCounters, PacketsAndConnections) {
  // These counters are not cleared between tests, so the checks compare against values taken at
  // the start.
  const uint64_t rinit0 = velk_packets_stats_get_rinit_cnt();
  const uint64_t total0 = velk_packets_stats_by_id(1);
  const uint64_t conn0 = velk_connections_stats_get_total();
  velk_counter_saver_set_active(0, 0);  // independent of the switches

  velk_packets_stats_new_sent();
  velk_packets_stats_new_sent();
  // Only a lower bound, as packets may have been counted before this test. After rinit the count
  // for id 0 is known to be zero and can be checked exactly.
  EXPECT_GE(velk_packets_stats_by_id(0), 2u);
  velk_packets_stats_rinit();
  EXPECT_EQ(velk_packets_stats_by_id(0), 0u);
  EXPECT_EQ(velk_packets_stats_by_id(1), total0 + 2);
  EXPECT_EQ(velk_packets_stats_get_rinit_cnt(), rinit0 + 1);
  velk_packets_stats_new_sent();
  EXPECT_EQ(velk_packets_stats_by_id(0), 1u);
  // An id other than 0 (since the last rinit) and 1 (overall total) reads as 0.
  EXPECT_EQ(velk_packets_stats_by_id(2), 0u);

  velk_connections_stats_new_conn();
  EXPECT_EQ(velk_connections_stats_get_total(), conn0 + 1);
}

}  // namespace
