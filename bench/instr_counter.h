// User-space instructions of the calling thread (perf_event_open), for the
// benchmarks that state their cost in instructions: steadier than time on a
// shared machine. A refused counter (perf_event_paranoid) reads -1.
#pragma once

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velk_bench {

class InstrCounter {
 public:
  InstrCounter() {
    perf_event_attr a{};
    a.type = PERF_TYPE_HARDWARE;
    a.size = sizeof a;
    a.config = PERF_COUNT_HW_INSTRUCTIONS;
    a.disabled = 1;
    a.exclude_kernel = 1;
    a.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
  }
  ~InstrCounter() {
    if (fd_ >= 0) close(fd_);
  }
  InstrCounter(const InstrCounter&) = delete;
  InstrCounter& operator=(const InstrCounter&) = delete;

  // Instructions per call of fn(i) over calls calls, or -1.
  template <class Fn>
  double per_call(Fn&& fn, int calls) {
    if (fd_ < 0) return -1;
    ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    for (int i = 0; i < calls; ++i) fn(i);
    ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    long long n = 0;
    if (read(fd_, &n, sizeof n) != sizeof n) return -1;
    return double(n) / calls;
  }

 private:
  int fd_ = -1;
};

}  // namespace velk_bench
