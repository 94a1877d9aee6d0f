#include "globals/GlobalClock.h"

#include <pthread.h>
#include <sys/time.h>

#include <ctime>

#include "globals/Runtime.h"
#include "globals/TimeText.h"

namespace {

pthread_mutex_t clockMutex = PTHREAD_MUTEX_INITIALIZER;
SYSTEMTIME cachedLocal;
int64_t cachedMonoMs;
int64_t startMonoMs;
CUINT4 cachedSeconds;

int64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void GlobalClock::init() { mutexInit(&clockMutex); }

void GlobalClock::destroy() { mutexDestroy(&clockMutex); }

void GlobalClock::refresh() {
  timeval now;
  gettimeofday(&now, nullptr);
  int64_t mono = monotonicMs();
  SYSTEMTIME local;
  timeToSystemTime(now.tv_sec, &local);
  local.wMilliseconds = (UINT2)(now.tv_usec / 1000);

  mutexLock(&clockMutex);
  cachedSeconds = (CUINT4)now.tv_sec;
  cachedLocal = local;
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
  uint64_t ms = (uint64_t)(cachedMonoMs - startMonoMs);
  mutexUnlock(&clockMutex);
  return ms;
}

CUINT4 GlobalClock::msSinceStart() { return (CUINT4)msSinceStart64(); }
