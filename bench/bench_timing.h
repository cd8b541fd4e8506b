// Timing helpers shared by the benchmark programs: a mean per call over a
// short loop, and the ratio of two loops measured in alternation so that a
// busy machine slows both alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace velk_bench {

// Mean nanoseconds of one call of fn over a loop of about `seconds`. Calls
// run in batches between clock reads: up to 64, so that the clock costs
// below half a nanosecond a call on the two-byte paths, and few enough that
// a batch of the slow paths stays near 20 us and a round holds many.
template <class Fn>
double mean_ns(Fn&& fn, double seconds) {
  using clock = std::chrono::steady_clock;
  const auto c0 = clock::now();
  fn();
  const double one = std::chrono::duration<double, std::nano>(clock::now() - c0).count();
  const int batch = one <= 20000.0 / 64 ? 64 : one >= 20000.0 ? 1 : static_cast<int>(20000.0 / one);
  uint64_t calls = 0;
  const auto t0 = clock::now();
  auto t1 = t0;
  while (std::chrono::duration<double>(t1 - t0).count() < seconds) {
    for (int i = 0; i < batch; ++i) fn();
    calls += static_cast<uint64_t>(batch);
    t1 = clock::now();
  }
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(calls);
}

// a / b from the best of `rounds` rounds of each loop (about `seconds` a
// round, or one call when that is longer), measured in alternation.
template <class A, class B>
double best_ratio(A&& a, B&& b, int rounds = 20, double seconds = 0.002) {
  double best_a = 1e30, best_b = 1e30;
  for (int round = 0; round < rounds; ++round) {
    best_a = std::min(best_a, mean_ns(a, seconds));
    best_b = std::min(best_b, mean_ns(b, seconds));
  }
  return best_a / best_b;
}

}  // namespace velk_bench
