/*
 * Tests GlobalClock as a cached clock: seconds, copyTime and the millisecond ticks change only
 * when refresh runs. The ticks follow the monotonic time rather than the wall clock. Concurrent
 * refreshes and reads never show a tick going backwards or a month out of range. The fixture's
 * SettableClock lets tests set and advance the times that refresh reads, and init and destroy
 * bracket every test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "globals/GlobalClock.h"
#include "globals/Runtime.h"
#include "globals/TimeText.h"
#include "tests/support/SettableClock.h"

namespace {

class GlobalClockTest : public ::testing::Test {
 protected:
  void SetUp() override { GlobalClock::init(); }
  void TearDown() override { GlobalClock::destroy(); }
  velktest::SettableClock clock_;
};

TEST_F(GlobalClockTest, ReadersSeeTheLastRefreshOnly) {
  clock_.setWall(1238742309004LL);  // 3 April 2009, 07:05:09.004 UTC
  // With TZ set to UTC, copyTime's broken-down fields do not depend on the host's time zone.
  setenv("TZ", "UTC", 1);
  tzset();
  GlobalClock::refresh();
  EXPECT_EQ(GlobalClock::seconds(), 1238742309u);
  SYSTEMTIME t;
  GlobalClock::copyTime(&t);
  EXPECT_EQ(t.wYear, 2009);
  EXPECT_EQ(t.wMonth, 4);
  EXPECT_EQ(t.wDay, 3);
  EXPECT_EQ(t.wDayOfWeek, 5);
  EXPECT_EQ(t.wHour, 7);
  EXPECT_EQ(t.wMinute, 5);
  EXPECT_EQ(t.wSecond, 9);
  EXPECT_LT(t.wMilliseconds, 1000);

  // Advancing the clock by 5000 ms without a refresh must leave every cached field byte-identical.
  clock_.advance(5000);
  SYSTEMTIME unchanged;
  GlobalClock::copyTime(&unchanged);
  EXPECT_EQ(memcmp(&unchanged, &t, sizeof t), 0);
  EXPECT_EQ(GlobalClock::seconds(), 1238742309u);

  GlobalClock::refresh();
  // After the refresh the five seconds are visible; the upper bound allows one more second of real
  // time passing.
  EXPECT_GE(GlobalClock::seconds(), 1238742314u);
  EXPECT_LE(GlobalClock::seconds(), 1238742315u);
}

TEST_F(GlobalClockTest, MillisecondTickFollowsTheMonotonicClockOnly) {
  GlobalClock::refresh();
  // resetStart makes the tick of the last refresh the zero point for msSinceStart.
  GlobalClock::resetStart();
  EXPECT_EQ(GlobalClock::msSinceStart(), 0u);
  clock_.advance(50);
  EXPECT_EQ(GlobalClock::msSinceStart(), 0u);  // only a refresh moves it
  GlobalClock::refresh();
  CUINT4 ms = GlobalClock::msSinceStart();
  EXPECT_GE(ms, 50u);
  // At least the 50 ms advanced, plus up to a second of real time elapsed during the test.
  EXPECT_LT(ms, 1050u);

  // Setting the wall clock back an hour does not move the tick backwards.
  clock_.setWall(Velk::Time::wallClockMs() - 3600 * 1000);
  // Only the wall clock was set back, so the tick stays between ms and one second later.
  GlobalClock::refresh();
  EXPECT_GE(GlobalClock::msSinceStart(), ms);
  EXPECT_LT(GlobalClock::msSinceStart(), ms + 1000);

  // Past 2^32 ms the 32-bit tick wraps, the 64-bit count goes on.
  clock_.advance(1LL << 32);
  GlobalClock::refresh();
  EXPECT_GE(GlobalClock::msSinceStart64(), (1ULL << 32) + ms);
  // The 32-bit tick is the low half of the 64-bit count, so it wraps while the 64-bit value keeps
  // growing.
  EXPECT_EQ(GlobalClock::msSinceStart(), (CUINT4)GlobalClock::msSinceStart64());
}

TEST_F(GlobalClockTest, RefreshAndReadFromManyThreads) {
  GlobalClock::refresh();
  GlobalClock::resetStart();
  std::atomic<bool> stop{false};
  std::thread refresher([&] {
    while (!stop) {
      GlobalClock::refresh();
      sleepMs(1);
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  // Three readers each take 2000 samples while the refresher thread keeps updating the clock.
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      uint64_t last = 0;
      for (int n = 0; n < 2000; ++n) {
        SYSTEMTIME t;
        GlobalClock::copyTime(&t);
        uint64_t ms = GlobalClock::msSinceStart64();
        // bad counts every sample whose 64-bit tick went backwards or whose month lies outside 1
        // to 12.
        if (ms < last || t.wMonth < 1 || t.wMonth > 12) ++bad;
        last = ms;
        GlobalClock::seconds();
      }
    });
  for (auto& r : readers) r.join();
  // stop is set only after all readers finish, so refreshes run throughout the reads.
  stop = true;
  refresher.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
