/*
 * Keeps one shared snapshot of the time behind clockMutex: the local time, the wall-clock seconds
 * and a monotonic millisecond reading. refresh() takes all three, and the readers copy them under
 * the same lock. The millisecond tick is measured from a start point that resetStart() sets to the
 * snapshot's monotonic reading.
 */
#include "globals/GlobalClock.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "Velk/Exception.h"
#include "Velk/Time/Clock.h"
#include "Velk/Time/TTLTimer.h"
#include "globals/Runtime.h"

namespace {

pthread_mutex_t clockMutex = PTHREAD_MUTEX_INITIALIZER;
SYSTEMTIME cachedLocal;
CUINT4 cachedSeconds;
int64_t cachedMonoMs;
int64_t startMonoMs;
constexpr int64_t kNotPinned = INT64_MIN;
// INT64_MIN marks the unpinned state, so a pin at exactly that moment would read as no pin.
std::atomic<int64_t> pinnedMs{kNotPinned};

}  // namespace

void GlobalClock::init() { mutexInit(&clockMutex); }

void GlobalClock::destroy() { mutexDestroy(&clockMutex); }

void GlobalClock::refresh() {
  int64_t wall = pinnedMs.load(std::memory_order_relaxed);
  if (wall == kNotPinned) wall = Velk::Time::wallClockMs();
  int64_t mono = Velk::Time::monotonicMs();
  SYSTEMTIME local;
  memset(&local, 0, sizeof local);
  // The conversion runs before the lock is taken, so readers wait only for the field copies.
  try {
    Velk::Time::Time::fromEpochMs(wall, local);
  } catch (const Velk::Exception&) {
    // Only a wall clock beyond what localtime_r can express gets here; the local time stays zero.
  }

  // Publishing all three fields under one lock keeps readers from mixing a local time and seconds
  // that come from different refreshes.
  mutexLock(&clockMutex);
  cachedLocal = local;
  cachedSeconds = (CUINT4)(wall / 1000);
  cachedMonoMs = mono;
  mutexUnlock(&clockMutex);
}

void GlobalClock::copyTime(SYSTEMTIME* out) {
  mutexLock(&clockMutex);
  *out = cachedLocal;
  mutexUnlock(&clockMutex);
}

CUINT4 GlobalClock::seconds() {
  mutexLock(&clockMutex);
  CUINT4 s = cachedSeconds;
  mutexUnlock(&clockMutex);
  return s;
}

void GlobalClock::resetStart() {
  mutexLock(&clockMutex);
  startMonoMs = cachedMonoMs;
  mutexUnlock(&clockMutex);
}

uint64_t GlobalClock::msSinceStart64() {
  mutexLock(&clockMutex);
  // startMonoMs has static storage and starts at zero, so before the first resetStart() the count
  // runs from the monotonic clock's origin.
  uint64_t ms = (uint64_t)(cachedMonoMs - startMonoMs);
  mutexUnlock(&clockMutex);
  return ms;
}

// Truncating to 32 bits wraps after 2^32 ms, which is about 49.7 days.
CUINT4 GlobalClock::msSinceStart() { return (CUINT4)msSinceStart64(); }

void GlobalClock::pinWallClock(int64_t epochMs) { pinnedMs.store(epochMs, std::memory_order_relaxed); }

void GlobalClock::unpinWallClock() { pinnedMs.store(kNotPinned, std::memory_order_relaxed); }
