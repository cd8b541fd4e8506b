// A clock for the counter saver that advances by one tick per read, so that
// timing totals become exact: a try timed between two reads of it records
// exactly one tick, however long it really took.
#pragma once

#include <cstdint>

#include "context/counters.h"

namespace velk_test {

class TickingClock {
 public:
  static constexpr uint64_t kTick = 1000;  // nanoseconds per read

  TickingClock() : saved_(velk_counter_clock) {
    reads_ = 0;
    velk_counter_clock = &read;
  }
  ~TickingClock() { velk_counter_clock = saved_; }
  TickingClock(const TickingClock&) = delete;
  TickingClock& operator=(const TickingClock&) = delete;

  static uint64_t reads() { return reads_; }

 private:
  static uint64_t read() { return ++reads_ * kTick; }

  static inline uint64_t reads_ = 0;
  uint64_t (*saved_)();
};

}  // namespace velk_test
