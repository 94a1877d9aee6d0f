/*
 * Checks Runtime's thin wrappers. getLastError returns errno only when it is positive and 0
 * otherwise, and sleepMs waits at least the requested time. startThread returns the new thread's
 * handle and also stores it through the out pointer, while the mutex helpers return 0 on success.
 */
#include "globals/Runtime.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

namespace {

TEST(Runtime, GetLastErrorGivesOnlyPositiveErrno) {
  const int cases[][2] = {{0, 0}, {-5, 0}, {EACCES, EACCES}, {ENOENT, ENOENT}};
  for (const auto& c : cases) {
    errno = c[0];
    EXPECT_EQ(getLastError(), c[1]) << c[0];
  }
}

TEST(Runtime, SleepMsWaitsAtLeastTheTime) {
  for (CUINT4 ms : {0u, 1u, 40u}) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sleepMs(ms), 0);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // The upper bound leaves 500 ms of slack for a busy host.
    EXPECT_GE(took.count(), (long)ms);
    EXPECT_LT(took.count(), (long)ms + 500);
  }
}

TEST(Runtime, StartThreadAndMutexFunctions) {
  // Static storage lets the capture-less thread function reach the mutex and the counter.
  static pthread_mutex_t m;
  static int shared = 0;
  ASSERT_EQ(mutexInit(&m), 0);
  // The starter holds the lock before the thread starts. The EBUSY from trylock shows it is still
  // held, and shared reaches 1 only after the unlock and the join.
  ASSERT_EQ(mutexLock(&m), 0);
  pthread_t out = 0;
  pthread_t h = startThread(
      &out,
      [](void*) -> void* {
        mutexLock(&m);  // waits for the starter's unlock
        ++shared;
        mutexUnlock(&m);
        return nullptr;
      },
      nullptr);
  ASSERT_NE(h, (pthread_t)0);
  EXPECT_EQ(out, h);
  EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
  EXPECT_EQ(mutexUnlock(&m), 0);
  pthread_join(h, nullptr);
  EXPECT_EQ(shared, 1);
  EXPECT_EQ(mutexDestroy(&m), 0);
}

}  // namespace
