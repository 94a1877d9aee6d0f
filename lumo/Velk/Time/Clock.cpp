/*
 * Reads gettimeofday and CLOCK_MONOTONIC as whole milliseconds and adds to each reading a shift
 * kept in a relaxed atomic. setWallClockShiftMs replaces the wall shift. advanceMonotonicMs only
 * ever adds a positive amount, so the monotonic reading still never goes back.
 */
#include "Velk/Time/Clock.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace Velk {
namespace Time {

namespace {
std::atomic<int64_t> wallShift{0};
std::atomic<int64_t> monotonicShift{0};
}  // namespace

int64_t wallClockMs() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000 + wallShift.load(std::memory_order_relaxed);
}

int64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000 + monotonicShift.load(std::memory_order_relaxed);
}

void setWallClockShiftMs(int64_t shiftMs) { wallShift.store(shiftMs, std::memory_order_relaxed); }

void advanceMonotonicMs(int64_t ms) {
  if (ms > 0) monotonicShift.fetch_add(ms, std::memory_order_relaxed);
}

}  // namespace Time
}  // namespace Velk
